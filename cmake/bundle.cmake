# The per-user install, laid out as the program expects to live:
#   <prefix>/lib/tarnvale-launcher/   the launcher folder, the executable's own
#                                     folder ("platforms", "temp_update" and
#                                     "platforms.json" go there), so the user
#                                     must be able to write it
#   <prefix>/bin/tarnvale-launcher    a link to it on the PATH
#   <prefix>/share/applications/com.tarnvale.launcher.desktop
#   <prefix>/share/icons/hicolor/<n>x<n>/apps/com.tarnvale.launcher.png
#   <prefix>/share/metainfo/com.tarnvale.launcher.metainfo.xml (software centres)
# The install also writes <launcher folder>/install-manifest.txt, the list of
# every file it laid down, which is all an uninstall has to remove.
#
# Only a build without automation that trusts none of the repository's test
# keys may be installed: a test build installed for use would let anyone
# drive it, or install packages that anyone can sign. The bundle tests
# install the test build on purpose, marked by LAUNCHER_TEST_INSTALL=1 in
# the install's environment.

# A system-wide prefix would leave the launcher folder read-only to its user.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix (the user's own)" FORCE)
endif()

set(LAUNCHER_PACKAGE_NAME "tarnvale-launcher")
set(launcher_product_name "Corvane")
# The window's class as GTK names it on X11 (from the program's name), by
# which a desktop matches the window to its entry.
set(launcher_wm_class "Tarnvale-launcher")
# AppStream takes a screenshot only by a web address: where the vendor
# publishes docs/demo-window.png.
set(launcher_screenshot_url "https://tarnvale.com/launcher/demo-window.png")
set(LAUNCHER_ICON_SIZES 16 22 24 32 48 64 128 256)
set(launcher_dir "lib/${LAUNCHER_PACKAGE_NAME}")

# The icon files are drawn from the window icon's own pixels at build time.
add_executable(launcher_render_icons
  "${PROJECT_SOURCE_DIR}/tools/render_icons/render_icons.cpp" "${PROJECT_SOURCE_DIR}/config/window_icon.cpp")
target_include_directories(launcher_render_icons PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(launcher_render_icons PRIVATE ZLIB::ZLIB)

set(launcher_icon_theme "${PROJECT_BINARY_DIR}/icons/hicolor")
set(launcher_icon_files "")
foreach(size IN LISTS LAUNCHER_ICON_SIZES)
  list(APPEND launcher_icon_files "${launcher_icon_theme}/${size}x${size}/apps/${LAUNCHER_IDENTIFIER}.png")
endforeach()
add_custom_command(
  OUTPUT ${launcher_icon_files}
  COMMAND launcher_render_icons "${launcher_icon_theme}" "${LAUNCHER_IDENTIFIER}" ${LAUNCHER_ICON_SIZES}
  DEPENDS launcher_render_icons
  COMMENT "Rendering the launcher icon at its hicolor sizes"
  VERBATIM)
add_custom_target(launcher_icons ALL DEPENDS ${launcher_icon_files})

# A relative link, so that the prefix can be anything and the link still
# leads to the launcher folder beside it.
set(launcher_link "${PROJECT_BINARY_DIR}/bundle/bin/tarnvale-launcher")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/bundle/bin")
file(CREATE_LINK "../${launcher_dir}/tarnvale-launcher" "${launcher_link}" SYMBOLIC)

# The install rules run in this order; the manifest is written last.
get_property(launcher_trusts_test_key GLOBAL PROPERTY LAUNCHER_SIGNING_KEY_IS_TEST_KEY)
if(LAUNCHER_AUTOMATION OR launcher_trusts_test_key)
  install(CODE "
    if(NOT \"\$ENV{LAUNCHER_TEST_INSTALL}\" STREQUAL \"1\")
      message(FATAL_ERROR \"This is a test build (automation compiled in, or it trusts a test key whose \"
        \"private half is in the repository), not one to install for use. Install the production build: \"
        \"scripts/install.sh\")
    endif()
  ")
endif()
install(TARGETS tarnvale-launcher RUNTIME DESTINATION "${launcher_dir}")
install(FILES "${launcher_link}" DESTINATION bin)
foreach(size IN LISTS LAUNCHER_ICON_SIZES)
  install(FILES "${launcher_icon_theme}/${size}x${size}/apps/${LAUNCHER_IDENTIFIER}.png"
    DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/com.tarnvale.launcher.metainfo.xml.in"
  "${PROJECT_BINARY_DIR}/bundle/${LAUNCHER_IDENTIFIER}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/bundle/${LAUNCHER_IDENTIFIER}.metainfo.xml" DESTINATION share/metainfo)
install(CODE "
  set(launcher_app_id \"${LAUNCHER_IDENTIFIER}\")
  set(launcher_dir \"${launcher_dir}\")
  set(launcher_product_name \"${launcher_product_name}\")
  set(launcher_wm_class \"${launcher_wm_class}\")
  set(launcher_desktop_template \"${CMAKE_CURRENT_LIST_DIR}/com.tarnvale.launcher.desktop.in\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/bundle_install.cmake\")
")
