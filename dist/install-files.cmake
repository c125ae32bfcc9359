cmake_policy(VERSION 3.24)
# Run by `cmake --install`: writes the configuration and the service files
# with the paths of the prefix installed to. Given ZV_SOURCE_DIR,
# ZV_DIST_DIR, ZV_LIBDIR, ZV_DATADIR and ZV_PHP_CGI; CMAKE_INSTALL_PREFIX
# and DESTDIR are those of the installation.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

# The absolute form of a GNUInstallDirs directory of the system's own kind
# (configuration, variable data, run files) for this prefix: below the
# prefix, except /etc and /var themselves for the prefixes / and /usr, and
# /etc/opt/... and /var/opt/... for a prefix below /opt.
function(zv_system_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(abs "${dir}")
  elseif(prefix STREQUAL "/" OR prefix STREQUAL "/usr")
    set(abs "/${dir}")
  elseif(prefix MATCHES "^/opt/")
    set(abs "/${dir}${prefix}")
  else()
    set(abs "${prefix}/${dir}")
  endif()
  set(${out} "${abs}" PARENT_SCOPE)
endfunction()
foreach(v SYSCONFDIR:etc LOCALSTATEDIR:var RUNSTATEDIR:var/run)
  string(REPLACE ":" ";" pair "${v}")
  list(GET pair 0 name)
  list(GET pair 1 fallback)
  if(NOT ZV_${name})
    set(ZV_${name} "${fallback}")
  endif()
endforeach()
zv_system_dir(etc "${ZV_SYSCONFDIR}")
zv_system_dir(var "${ZV_LOCALSTATEDIR}")
zv_system_dir(run "${ZV_RUNSTATEDIR}")
# the server's logs and run files
set(ZV_LOGDIR "${var}/log/zorval")
set(ZV_RUNDIR "${run}/zorval")
# Debian's logrotate reads /etc/logrotate.d only: the prefixes of the
# system (/usr) and of the administrator (/usr/local) put the file there
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(ZV_LOGROTATE_DIR "/etc/logrotate.d")
else()
  set(ZV_LOGROTATE_DIR "${etc}/logrotate.d")
endif()
set(ZV_BINDIR "${prefix}/bin")
set(ZV_PLUGIN_DIR "${prefix}/${ZV_LIBDIR}/zorval")
set(ZV_CONFDIR "${etc}/zorval")
set(ZV_ETCDIR "${etc}")
set(ZV_HTDOCS "${prefix}/${ZV_DATADIR}/tetherix/htdocs")
set(dest "$ENV{DESTDIR}")

# Writes `text` to the installed file `path` (below DESTDIR).
function(zv_install_text path text)
  file(WRITE "${dest}${path}" "${text}")
  message(STATUS "Installing: ${dest}${path}")
endfunction()

# The server's configuration: the shipped files, with the plug-ins of the
# prefix, the page as the default host's document root, its PHP scripts
# handed to the PHP side on its Unix socket, room for uploaded sequence
# files, and no pid file (systemd keeps the process id).
set(listen_text "    # Installed, the server answers on the board itself only. The page moves
    # the robot: before listening on the network (Listen 0.0.0.0, or an
    # address of the board), switch on HTTPS and a login:
    #   - HTTPS: the Load line of tls.so in plugins.load, TransportLayer tls
    #     below, and Certificate and CertificateKey in plugins/tls/tls.conf;
    #   - a login: a users file made with
    #         htpasswd -B -c ${ZV_CONFDIR}/operators.htpasswd alice
    #     named by Users in the [LOCATION] section of plugins/auth/auth.conf
    #     (the server refuses to ask for passwords over plain HTTP on an
    #     address others can reach).
    # Then reload the service (systemctl reload zorval), which checks the
    # configuration first (zorval -t) and keeps the running one if it fails.
    Listen 127.0.0.1
")
set(logrotate_header "# Rotation of zorval's access log (the File lines of
# ${ZV_CONFDIR}/plugins/logger/logger.conf). SIGUSR1, sent through the
# service, makes the server reopen its log files; lines of the last second
# before it go to the old file, none is lost.
")
if(NOT ZV_LOGROTATE_DIR STREQUAL "/etc/logrotate.d")
  string(APPEND logrotate_header "# logrotate reads /etc/logrotate.d: link this file there, e.g.
#   ln -s ${ZV_LOGROTATE_DIR}/zorval /etc/logrotate.d/zorval
")
endif()
file(GLOB_RECURSE conf_files RELATIVE "${ZV_SOURCE_DIR}/conf" "${ZV_SOURCE_DIR}/conf/*")
foreach(f ${conf_files})
  if(f STREQUAL "CMakeLists.txt" OR f MATCHES "^www/")
    continue()
  endif()
  file(READ "${ZV_SOURCE_DIR}/conf/${f}" text)
  string(REPLACE "@ZV_PLUGIN_DIR@" "${ZV_PLUGIN_DIR}" text "${text}")
  string(REPLACE "@ZV_BUILD_DIR@/conf/www" "${ZV_HTDOCS}" text "${text}")
  string(REPLACE "    PidFile @ZV_BUILD_DIR@/zorval.pid" "    #PidFile ${ZV_RUNDIR}/zorval.pid" text "${text}")
  # The page has no login over plain HTTP: installed, it answers on the
  # board itself until HTTPS and a login are set up for the network.
  string(REPLACE "    Listen 0.0.0.0\n" "${listen_text}" text "${text}")
  string(REPLACE "    Load ${ZV_PLUGIN_DIR}/tcp.so\n"
    "    Load ${ZV_PLUGIN_DIR}/tcp.so\n    # HTTPS (with TransportLayer tls in zorval.conf):\n    #Load ${ZV_PLUGIN_DIR}/tls.so\n"
    text "${text}")
  # Installed, the access log is on, in the log folder of the prefix,
  # which the service may write.
  string(REPLACE "# [LOGGER]\n#     File /var/log/zorval/access.log\n"
    "[LOGGER]\n    File /var/log/zorval/access.log\n" text "${text}")
  string(REPLACE "/var/log/zorval/" "${ZV_LOGDIR}/" text "${text}")
  string(REPLACE "    ServerAddr 127.0.0.1:9000\n" "    ServerPath /run/tetherix/php.sock\n" text "${text}")
  # The page runs only its own scripts and styles and is framed by no site.
  string(REPLACE "    #Header X-Content-Type-Options: nosniff\n"
    "    Header Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\n    Header X-Content-Type-Options: nosniff\n    Header Referrer-Policy: same-origin\n"
    text "${text}")
  # Installed, the server runs under systemd without a pid file: the log
  # rotation signals it through its unit.
  string(REPLACE "for pid in @ZV_BUILD_DIR@/zorval.pid.*; do\n            [ -s \"$pid\" ] && kill -USR1 \"$(cat \"$pid\")\"\n        done"
    "systemctl kill --signal=USR1 zorval.service 2>/dev/null" text "${text}")
  if(text MATCHES "@ZV_[A-Z_]+@")
    message(FATAL_ERROR "conf/${f}: ${CMAKE_MATCH_0} has no installed value")
  endif()
  # The log rotation goes where logrotate reads it.
  if(f STREQUAL "logrotate/zorval")
    string(REGEX REPLACE "^(#[^\n]*\n)+" "${logrotate_header}" text "${text}")
    # the server, running as zorval, reopens the new file
    string(REPLACE "    create 0640 root adm\n" "    create 0640 zorval adm\n" text "${text}")
    file(MAKE_DIRECTORY "${dest}${ZV_LOGROTATE_DIR}")
    zv_install_text("${ZV_LOGROTATE_DIR}/zorval" "${text}")
    if(NOT ZV_LOGROTATE_DIR STREQUAL "/etc/logrotate.d")
      message(STATUS "logrotate reads /etc/logrotate.d only: link ${ZV_LOGROTATE_DIR}/zorval there")
    endif()
    continue()
  endif()
  get_filename_component(dir "${ZV_CONFDIR}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${dest}${dir}")
  zv_install_text("${ZV_CONFDIR}/${f}" "${text}")
endforeach()
foreach(p tcp vigilox fastcgi auth logger tls)
  file(MAKE_DIRECTORY "${dest}${ZV_CONFDIR}/plugins/${p}")
endforeach()

file(MAKE_DIRECTORY "${dest}${ZV_ETCDIR}/tetherix")
file(READ "${ZV_DIST_DIR}/tetherix.env" text)
zv_install_text("${ZV_ETCDIR}/tetherix/tetherix.env" "${text}")

# systemd units and users. The log folder below /var/log is the service's
# LogsDirectory; one elsewhere is made by systemd-tmpfiles and opened to
# the service.
if(ZV_LOGDIR MATCHES "^/var/log/(.+)$")
  set(ZV_UNIT_LOGS "LogsDirectory=${CMAKE_MATCH_1}")
else()
  set(ZV_UNIT_LOGS "ReadWritePaths=${ZV_LOGDIR}")
  file(MAKE_DIRECTORY "${dest}${prefix}/lib/tmpfiles.d")
  zv_install_text("${prefix}/lib/tmpfiles.d/zorval.conf"
    "# zorval's access-log folder, written by the service's user\nd ${ZV_LOGDIR} 0750 zorval zorval -\n")
endif()
file(MAKE_DIRECTORY "${dest}${ZV_LOGDIR}")
set(unitdir "${prefix}/lib/systemd/system")
file(MAKE_DIRECTORY "${dest}${unitdir}" "${dest}${prefix}/lib/sysusers.d")
foreach(u zorval.service tetherix.service tetherix-php.service)
  configure_file("${ZV_DIST_DIR}/systemd/${u}.in" "${dest}${unitdir}/${u}" @ONLY)
  message(STATUS "Installing: ${dest}${unitdir}/${u}")
endforeach()
configure_file("${ZV_DIST_DIR}/systemd/tetherix.target" "${dest}${unitdir}/tetherix.target" COPYONLY)
configure_file("${ZV_DIST_DIR}/sysusers/tetherix.conf" "${dest}${prefix}/lib/sysusers.d/tetherix.conf" COPYONLY)
