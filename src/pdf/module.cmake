# The PDF check decodes every stream of a file with qpdf; nothing else links it.
pkg_check_modules(LIBQPDF REQUIRED IMPORTED_TARGET GLOBAL libqpdf)
# qpdf's headers without its old smart pointer (and the warning that asks for this choice).
set_property(TARGET PkgConfig::LIBQPDF APPEND PROPERTY
  INTERFACE_COMPILE_DEFINITIONS POINTERHOLDER_TRANSITION=4)
target_link_libraries(zemta_lib PRIVATE PkgConfig::LIBQPDF)
