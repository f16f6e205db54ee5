# Install-time part of the bundle (bundle.cmake sets the launcher_* values):
# the desktop entry for the prefix being installed to, then the manifest of
# every file that this install laid down.
# A relative prefix is taken from the folder the install runs in, as the
# installed files themselves are.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
  OUTPUT_VARIABLE launcher_prefix)
string(REGEX REPLACE "(.)/$" "\\1" launcher_prefix "${launcher_prefix}")
set(launcher_exe "${launcher_prefix}/${launcher_dir}/tarnvale-launcher")
if(launcher_exe MATCHES "[\r\n]")
  message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break: ${launcher_exe}")
endif()

# Exec quoting of desktop entries: a path with a reserved character goes in
# double quotes, with '"', '`', '$' and '\' escaped by a backslash inside;
# then "%" is doubled, and the value as a whole escapes every backslash once
# more (so a backslash in the path becomes four).
set(launcher_exec "${launcher_exe}")
if(launcher_exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" launcher_exec "${launcher_exec}")
  set(launcher_exec "\"${launcher_exec}\"")
endif()
string(REPLACE "%" "%%" launcher_exec "${launcher_exec}")
string(REPLACE "\\" "\\\\" launcher_exec "${launcher_exec}")

set(launcher_entry "${launcher_prefix}/share/applications/${launcher_app_id}.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${launcher_entry}")
configure_file("${launcher_desktop_template}" "$ENV{DESTDIR}${launcher_entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${launcher_entry}")

# The manifest names the installed paths as the running system sees them
# (CMake records them without a staging DESTDIR), and names itself last.
set(launcher_manifest "${launcher_prefix}/${launcher_dir}/install-manifest.txt")
set(launcher_installed "${CMAKE_INSTALL_MANIFEST_FILES}")
list(REMOVE_DUPLICATES launcher_installed)
list(APPEND launcher_installed "${launcher_manifest}")
list(JOIN launcher_installed "\n" launcher_manifest_text)
message(STATUS "Installing: $ENV{DESTDIR}${launcher_manifest}")
file(WRITE "$ENV{DESTDIR}${launcher_manifest}" "${launcher_manifest_text}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${launcher_manifest}")
