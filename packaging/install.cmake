# Where `cmake --install` puts what the Debian packages ship (debian/rules
# installs one component per package):
#   agent     orvexa-agent: the service, orvexactl, the PAM module and its
#             pam-auth-update profile, the NSS module and the script that
#             names it in nsswitch.conf, the systemd unit, their manual pages
#   devtools  orvexa-devtools: the development directory, the installer and
#             the sign-in client, with their manual pages and tools/README.md
#             in the package's documentation folder
# Only the packaging build (debian/rules) installs; it builds just these
# targets, so the rules name nothing else.
include(GNUInstallDirs)

# PAM, glibc's NSS and systemd look in fixed places, whatever the prefix.
set(ORVEXA_PAM_MODULE_DIR /lib/${CMAKE_LIBRARY_ARCHITECTURE}/security CACHE PATH
    "Where the PAM module is installed")
set(ORVEXA_NSS_MODULE_DIR /lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Where the NSS module is installed")
set(ORVEXA_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit is installed")
set(_man ${CMAKE_SOURCE_DIR}/packaging/man)

if(TARGET vantorix-service)
  install(TARGETS vantorix-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT agent)
endif()
if(TARGET orvexactl)
  install(TARGETS orvexactl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
endif()
install(TARGETS pam_orvexa LIBRARY DESTINATION ${ORVEXA_PAM_MODULE_DIR} COMPONENT agent)
if(TARGET nss_orvexa)
  install(TARGETS nss_orvexa LIBRARY DESTINATION ${ORVEXA_NSS_MODULE_DIR} COMPONENT agent)
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/nsswitch-orvexa
        DESTINATION lib/orvexa-agent COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantorix-service.service
              ${CMAKE_SOURCE_DIR}/packaging/vantorix-service.path
        DESTINATION ${ORVEXA_SYSTEMD_UNIT_DIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pam-configs/orvexa
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pam-configs COMPONENT agent)
install(FILES ${_man}/vantorix-service.8 ${_man}/orvexactl.8 ${_man}/pam_orvexa.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agent)

install(TARGETS orvexa-directory orvexa-install orvexa-signin
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devtools)
install(FILES ${_man}/orvexa-directory.1 ${_man}/orvexa-install.1 ${_man}/orvexa-signin.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT devtools)
install(FILES ${CMAKE_SOURCE_DIR}/tools/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvexa-devtools COMPONENT devtools)
