// The test executables verify with the test key pair under keys/, whose
// private half they sign with. Defining the key here keeps the library's
// built-in key out of these executables (an object beats an archive member).
#include "install/signing_key.hpp"

namespace launcher {

extern const char PACKAGE_SIGNING_PUBLIC_KEY[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA5o+yZi6kUIFpFP7T+EpRVGhwrhfwg0faFoWXRhzbyNeFKvPJOCtaGxcTyLIgdlmspii+zkXRZS0TCcC+999bo4f8ioSf1cmZBQ3fXhbt5mSmjOmrG2Ny9D0SjB0cbxZ12z61MvkOmvOCBoymwbQY2iA317hLnmT+cX0pX/b/7JLWfuulvo71zixe8VJ88GkVTx3h5X9OtkAVYRPTalunB4b+IHhNgQZT8P/QQjOFx0KTzLmOa2zNUhCb3GVESvS5VFY9EfaC4JcR6e2pGcRtGKNUFbXuOf/4lPdtaN+kSytwP3gLx+5evqCfmC3/ycO7DkpFKoe13EZj7s9BCIvz5wIDAQAB";

}  // namespace launcher
