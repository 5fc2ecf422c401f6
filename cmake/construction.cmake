# What a build costs: the compiler cache, paths that do not depend on the clone's folder, the
# linker. Included from the top CMakeLists.txt before any target exists. bancs/construction.sh
# measures the result.

include(CheckLinkerFlag)

# Objects name the source tree as "." (debug information, __FILE__), so that an object compiled
# in one clone is the same object in a clone elsewhere; sanitizer reports then give
# "src/etat/texte.cpp:42". The build folders are inside the source tree (CMakePresets.json).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)

# ccache, with the settings that make it hit, set here rather than in a user's configuration:
# - the base folder makes the paths of the command line relative, so a clone in another folder
#   hits the same entries (with the prefix map above, the working folder stays out of the key);
# - precompiled headers need the pch_defines and time_macros sloppiness, and a header made
#   during this very build (the .gch) needs the include_file_* ones;
# - the compiler is known by its content, not its date;
# - depend mode takes the headers from the compiler's dependency file (ninja asks for one) rather
#   than running the preprocessor once more on every miss.
option(VELK_CCACHE "Compile through ccache when it is installed" ON)
find_program(VELK_PROGRAMME_CCACHE ccache)
if(VELK_CCACHE AND VELK_PROGRAMME_CCACHE)
  set(VELK_REGLAGES_CCACHE
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_COMPILERCHECK=content
    CCACHE_DEPEND=1)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${VELK_REGLAGES_CCACHE}
    ${VELK_PROGRAMME_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

# A fast linker: the test executables are large (sanitizers, one per test folder) and linked
# often. lld comes from Debian's lld package (scripts/installer); without it, the default.
set(VELK_LIEUR "lld" CACHE STRING "Linker given to -fuse-ld= (empty: the compiler's default)")
if(VELK_LIEUR)
  check_linker_flag(CXX "-fuse-ld=${VELK_LIEUR}" VELK_LIEUR_DISPONIBLE)
  if(VELK_LIEUR_DISPONIBLE)
    add_link_options(-fuse-ld=${VELK_LIEUR})
    # As the GNU linker does: start-up, cold and hot code each kept together, so that a program's
    # start touches a few pages of its code rather than all of it (resident memory, start time).
    if(VELK_LIEUR STREQUAL "lld")
      add_link_options(LINKER:-z,keep-text-section-prefix)
    endif()
  else()
    message(STATUS "construction : -fuse-ld=${VELK_LIEUR} refusé, éditeur de liens par défaut")
  endif()
endif()
