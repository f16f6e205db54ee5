# The per-user install, laid out as the program expects to live:
#   <prefix>/lib/tarnvale-launcher/   the launcher folder, the executable's own
#                                     folder ("platforms", "temp_update" and
#                                     "platforms.json" go there), so the user
#                                     must be able to write it
#   <prefix>/bin/tarnvale-launcher    a link to it on the PATH
#   <prefix>/share/applications/com.tarnvale.launcher.desktop
#   <prefix>/share/icons/hicolor/<n>x<n>/apps/com.tarnvale.launcher.png
# The install also writes <launcher folder>/install-manifest.txt, the list of
# every file it laid down, which is all an uninstall has to remove.

# A system-wide prefix would leave the launcher folder read-only to its user.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix (the user's own)" FORCE)
endif()

set(LAUNCHER_PACKAGE_NAME "tarnvale-launcher")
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
install(TARGETS tarnvale-launcher RUNTIME DESTINATION "${launcher_dir}")
install(FILES "${launcher_link}" DESTINATION bin)
foreach(size IN LISTS LAUNCHER_ICON_SIZES)
  install(FILES "${launcher_icon_theme}/${size}x${size}/apps/${LAUNCHER_IDENTIFIER}.png"
    DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()
install(CODE "
  set(launcher_app_id \"${LAUNCHER_IDENTIFIER}\")
  set(launcher_dir \"${launcher_dir}\")
  set(launcher_product_name \"Corvane\")
  set(launcher_desktop_template \"${CMAKE_CURRENT_LIST_DIR}/com.tarnvale.launcher.desktop.in\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/bundle_install.cmake\")
")
