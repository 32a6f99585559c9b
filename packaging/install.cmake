# Installs the application as a desktop program: the executable (the page is
# embedded in it), a desktop entry named after the application identifier,
# and the bundle's icons in the hicolor theme. The same rules make the
# Debian package (CPack's DEB generator, dependencies read from the binary).

include(GNUInstallDirs)

set(TIRN_PRODUCT_NAME "Tirn Desktop")
set(TIRN_PACKAGE_NAME "tirn-desktop")
set(TIRN_ICONS ${CMAKE_SOURCE_DIR}/src/platform/icons)

install(TARGETS tirn-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The icon theme's sizes of the bundle's PNGs; the @2x one is 256 × 256.
foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${TIRN_ICONS}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${TIRN_APP_IDENTIFIER}.png)
endforeach()
install(FILES ${TIRN_ICONS}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TIRN_APP_IDENTIFIER}.svg)

# The entry names the program by its installed path, which only the install
# step knows (`cmake --install --prefix` may choose another prefix).
install(CODE "
  set(TIRN_PRODUCT_NAME [[${TIRN_PRODUCT_NAME}]])
  set(TIRN_PACKAGE_NAME [[${TIRN_PACKAGE_NAME}]])
  set(TIRN_APP_IDENTIFIER [[${TIRN_APP_IDENTIFIER}]])
  set(TIRN_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tirn-desktop\")
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${TIRN_APP_IDENTIFIER}.desktop\")
  message(STATUS \"Installing: \${entry}\")
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/app.desktop.in]] \"\${entry}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TIRN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tirn")
set(CPACK_PACKAGE_CONTACT "Tirn Desktop maintainers <desktop@tirn.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop workbench for AI-driven B2B sales prospecting")
# The install step sees the real prefix (/usr) and the staging folder as
# DESTDIR, so the entry names /usr/bin/tirn-desktop, not the staging path.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The interface is in Simplified Chinese; without a CJK font it shows boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
include(CPack)
