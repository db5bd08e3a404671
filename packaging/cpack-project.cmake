# Read by cpack itself: QARN_PACKAGE_VERSION in the environment packages the
# same build under another version (the upgrade test builds a "newer" one).
if(NOT "$ENV{QARN_PACKAGE_VERSION}" STREQUAL "")
  set(CPACK_PACKAGE_VERSION "$ENV{QARN_PACKAGE_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_VERSION "$ENV{QARN_PACKAGE_VERSION}")
endif()
