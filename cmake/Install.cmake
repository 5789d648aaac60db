# What `cmake --install build [--prefix DIR]` puts where (the prefix is /usr/local unless given):
#   <prefix>/bin/            the engine, the loader, the operator programs, the console and the kit
#   <prefix>/lib/quorvex/    the antivirus plug-ins and the account helper, where the engine looks for
#                            them (beside itself, then ../lib/quorvex/)
#   <prefix>/share/quorvex/  the PAM service file of the account helper
#   <prefix>/lib/tmpfiles.d/ quorvex.conf, the rule that ages out the sites' trace logs (read by
#                            systemd-tmpfiles from /usr/lib and /usr/local/lib)
# The systemd unit is written by the installed loader (`pindrel -Service`), naming its own path.
# Test and benchmark programs stay in the build tree.
set(QV_INSTALLED_PROGRAMS ostrel pindrel qadmin quorvexctl qsite qreg qkeys qmaildrop qsysinfo)
foreach(program brondel kettrane kettrane-exchange)
  if(TARGET ${program})
    list(APPEND QV_INSTALLED_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${QV_INSTALLED_PROGRAMS} RUNTIME DESTINATION bin)
install(TARGETS Varnholt Tolvenn Drumlev Quessal LIBRARY DESTINATION lib/quorvex)
install(FILES ${CMAKE_SOURCE_DIR}/Pindrel/quorvex-tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME quorvex.conf)
