# Read by cpack once per generator. A package carries the update procedure of
# the kind compiled into its agent, so a .deb must come from a deb build and an
# .rpm from an rpm build, and only a hardened build without the WebDriver
# support is ever packaged.
set(expected_kind "")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(expected_kind deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(expected_kind rpm)
endif()
if(expected_kind AND NOT CPACK_PELMOR_PACKAGE_KIND STREQUAL expected_kind)
  message(FATAL_ERROR "a ${CPACK_GENERATOR} package needs a build configured with "
                      "-DPELMOR_PACKAGE_KIND=${expected_kind} "
                      "(this one has ${CPACK_PELMOR_PACKAGE_KIND})")
endif()
if(CPACK_PELMOR_AUTOMATION)
  message(FATAL_ERROR "a build with PELMOR_AUTOMATION on is never packaged")
endif()
if(NOT CPACK_PELMOR_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR "packages come from a Release build "
                      "(this one is ${CPACK_PELMOR_BUILD_TYPE})")
endif()
