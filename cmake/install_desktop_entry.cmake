# Runs at install time: writes the launcher share/applications/com.parlix.app.desktop from
# PARLIX_DESKTOP_TEMPLATE, its Exec naming the executable where this install puts it (the
# prefix given to `cmake --install --prefix` included; DESTDIR is not part of it).
set(parlix_exe "${CMAKE_INSTALL_PREFIX}/bin/parlix")
if(parlix_exe MATCHES "^[A-Za-z0-9/._+-]+$")
  set(PARLIX_EXEC "${parlix_exe}")
else()
  # Quoted as an Exec argument, then escaped as a string value: a backslash before " ` $ \
  # inside the quotes, each backslash then written twice, and % as %%.
  set(quoted "${parlix_exe}")
  string(REPLACE "\\" "\\\\\\\\" quoted "${quoted}")
  string(REPLACE "\"" "\\\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\\\`" quoted "${quoted}")
  string(REPLACE "$" "\\\\$" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(PARLIX_EXEC "\"${quoted}\"")
endif()
# TryExec is a plain string value: only the backslash needs escaping.
string(REPLACE "\\" "\\\\" PARLIX_TRY_EXEC "${parlix_exe}")
set(parlix_entry "${CMAKE_INSTALL_PREFIX}/share/applications/com.parlix.app.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${parlix_entry}")
file(READ "${PARLIX_DESKTOP_TEMPLATE}" parlix_template)
file(CONFIGURE OUTPUT "$ENV{DESTDIR}${parlix_entry}" CONTENT "${parlix_template}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${parlix_entry}")
