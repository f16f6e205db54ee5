# The samples: a stand-in vendor and a stand-in platform client, for the
# journey tests and the demo (scripts/run.sh). Included from the top level
# when LAUNCHER_BUILD_SAMPLES is on.
if(NOT TARGET launcher_test_support)
  # The vendor serves through the tests' HTTP server and packs with their ZIP writer.
  add_subdirectory("${PROJECT_SOURCE_DIR}/tests/support" "${CMAKE_BINARY_DIR}/tests/support")
endif()
set(samples_dir "${PROJECT_SOURCE_DIR}/tools")

# Where the sample vendor listens and what its package addresses name: the
# vendor's server when the build names one on this machine, "127.0.0.1:<port>"
# (the demo, whose vendor needs no privileges), else 127.0.0.1:80, the last
# address the launcher asks (the tests, each in a network namespace of its own).
if(LAUNCHER_VENDOR_API_HOST MATCHES "^127\\.0\\.0\\.1:([0-9]+)$")
  set(sample_vendor_port "${CMAKE_MATCH_1}")
  if(sample_vendor_port LESS 1 OR sample_vendor_port GREATER 65535)
    message(FATAL_ERROR "LAUNCHER_VENDOR_API_HOST names no valid port: ${LAUNCHER_VENDOR_API_HOST}")
  endif()
  set(sample_vendor_base_url "http://127.0.0.1:${sample_vendor_port}")
else()
  set(sample_vendor_port 80)
  set(sample_vendor_base_url "http://127.0.0.1")
endif()

add_library(launcher_sample_vendor STATIC "${samples_dir}/sample_vendor/vendor_folder.cpp")
target_include_directories(launcher_sample_vendor PUBLIC "${samples_dir}/sample_vendor")
target_link_libraries(launcher_sample_vendor PUBLIC launcher_test_support nlohmann_json::nlohmann_json)
target_compile_definitions(launcher_sample_vendor PUBLIC
  SAMPLE_VENDOR_PORT=${sample_vendor_port} SAMPLE_VENDOR_BASE_URL="${sample_vendor_base_url}")

add_executable(sample-vendor "${samples_dir}/sample_vendor/main.cpp")
target_link_libraries(sample-vendor PRIVATE launcher_sample_vendor)

add_executable(sample-client "${samples_dir}/sample_client/main.cpp")
set_target_properties(sample-vendor sample-client PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")
target_include_directories(sample-client PRIVATE "${samples_dir}/sample_vendor")
target_link_libraries(sample-client PRIVATE launcher_catalog launcher_os PkgConfig::GTK CURL::libcurl
  nlohmann_json::nlohmann_json Threads::Threads)

# The demo's vendor folder: every built-in platform at 1.0.0, packed with the
# compression methods in turn, signed with the demo key.
set(LAUNCHER_DEMO_SIGNING_PRIVATE_KEY "${PROJECT_SOURCE_DIR}/tests/install/keys/test_signing_private.pem")
set(demo_vendor_dir "${CMAKE_BINARY_DIR}/demo-vendor")
set(demo_platforms doudian kuaishou weidian taobao xhs jd pdd alibaba youzan channels)
set(demo_methods deflate stored bzip2 xz zstd lzma deflate bzip2 xz zstd)
set(publish_commands COMMAND ${CMAKE_COMMAND} -E rm -rf "${demo_vendor_dir}")
foreach(id method IN ZIP_LISTS demo_platforms demo_methods)
  list(APPEND publish_commands COMMAND sample-vendor publish "${demo_vendor_dir}" --client $<TARGET_FILE:sample-client>
    --key "${LAUNCHER_DEMO_SIGNING_PRIVATE_KEY}" --platform ${id} --version 1.0.0 --compression ${method})
endforeach()
add_custom_command(
  OUTPUT "${demo_vendor_dir}/manifest.json"
  ${publish_commands}
  DEPENDS sample-vendor sample-client
  COMMENT "Packing the sample platforms into ${demo_vendor_dir}"
  VERBATIM)
add_custom_target(sample_packages ALL DEPENDS "${demo_vendor_dir}/manifest.json")
