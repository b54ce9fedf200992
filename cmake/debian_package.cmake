# The Debian package, made by CPack from the install rules (`cpack -G DEB` in a build
# folder). Its runtime dependencies are read off the executable's libraries by
# dpkg-shlibdeps, so nothing of the build or the tests comes along.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvelund)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Receives files from phones on the local network")
# Lines under 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION "The window shows a QR code; a phone on the same network that scans it
uploads files over HTTPS into the download folder, in chunks that resume
after a broken connection. The phone knows the receiver's self-signed
certificate by its digest in the code, and the receiver serves only
private, loopback and link-local addresses.")
set(CPACK_PACKAGE_CONTACT "Korvelund maintainers <maintainers@korvelund.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The folder button and the banner's link start the system's opener; without it they do
# nothing, and the rest works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_STRIP_FILES ON)
include(CPack)
