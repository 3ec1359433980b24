# Install rules: headers, the static libraries of every module, and a CMake
# package (corvexa_coreConfig.cmake) with the exported corvexa_core:: targets,
# so a host writes find_package(corvexa_core) and links corvexa_core::corvexa.
# The token-encoding rank data is assembled into the tiktoken library, so no
# data file is installed.
include(CMakePackageConfigHelpers)

# Every module of the library, dependencies first; the ones this tree does not
# build yet are skipped. A module missing here but linked by an installed one
# makes CMake stop with "requires target ... not in any export set".
set(_corvexa_modules pytext dotenv aio openai tiktoken fileio datastructures ocr_extractor
                     model_broker exam_setter script_marker json corvexa)
set(_corvexa_install_targets)
foreach(module IN LISTS _corvexa_modules)
  if(TARGET corvexa_${module})
    list(APPEND _corvexa_install_targets corvexa_${module})
  endif()
endforeach()

set(CORVEXA_INSTALL_CMAKEDIR lib/cmake/corvexa_core)

install(TARGETS ${_corvexa_install_targets} EXPORT corvexa_coreTargets
        ARCHIVE DESTINATION lib
        INCLUDES DESTINATION include)
# The public headers: every header outside internal/ folders, less the tests'
# own. Of internal/, only what a public header includes (templates and inline
# code) goes along; scripts/check-install compiles each installed header alone.
install(DIRECTORY corvexa_core DESTINATION include
        FILES_MATCHING PATTERN "*.h"
        PATTERN "*_test.h" EXCLUDE
        PATTERN "internal" EXCLUDE
        PATTERN "testdata" EXCLUDE)
foreach(header IN ITEMS corvexa_core/model_broker/internal/batches_impl.h
                        corvexa_core/platform/aio/internal/aio_impl.h
                        corvexa_core/platform/openai/internal/openai_impl.h)
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION include/${header_dir})
endforeach()
install(EXPORT corvexa_coreTargets NAMESPACE corvexa_core:: DESTINATION ${CORVEXA_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/corvexa_coreConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/corvexa_coreConfig.cmake
                              INSTALL_DESTINATION ${CORVEXA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvexa_coreConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvexa_coreConfig.cmake
              ${PROJECT_BINARY_DIR}/corvexa_coreConfigVersion.cmake
        DESTINATION ${CORVEXA_INSTALL_CMAKEDIR})
