# How the binaries are linked, and how the collector's own text is laid out.
#
# Every function and object gets a section of its own so that the linker drops what nothing reaches: a binary
# links whole subsystem libraries of which it calls a part. The fuzz build keeps its sections: its coverage
# counters are sections that nothing references.
#
# ld.lld, when the toolchain has it, links the gcc builds: it links in a fraction of ld.bfd's time and it places
# the functions that the collector runs at start and at rest first in its text, in the order of
# cmake/startup-order.txt (scripts to refresh it: cmake/startup-order.sh). The kernel maps executable pages 64 KiB
# at a time around each page that is touched; with the start-up code scattered over the whole text, most of it is
# resident in every collector process. Functions missing from the list, because they were renamed since it was
# made, just keep their usual place.
# ld.bfd, otherwise, packs the relative relocations (DT_RELR): their table is read once at start and stays
# resident, twenty times larger in the RELA form.
include(CheckLinkerFlag)

if(NOT QUORV_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(LINKER:--gc-sections)
endif()

set(QUORV_USE_LLD_DEFAULT OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUORV_SANITIZE)
  check_linker_flag(CXX "-fuse-ld=lld" QUORV_HAVE_LLD)
  set(QUORV_USE_LLD_DEFAULT ${QUORV_HAVE_LLD})
endif()
option(QUORV_USE_LLD "link with ld.lld and lay the collector's text out in start-up order" ${QUORV_USE_LLD_DEFAULT})

if(QUORV_USE_LLD)
  # No -z keep-text-section-prefix: gcc marks some of what runs at start unlikely, and the order puts it with the
  # rest of what runs instead of in a group of its own.
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" QUORV_HAVE_RELR)
  if(QUORV_HAVE_RELR)
    add_link_options(LINKER:-z,pack-relative-relocs)
  endif()
endif()

# quorv_startup_order(<target>): the target's text starts with the functions of cmake/startup-order.txt.
function(quorv_startup_order target)
  if(NOT QUORV_USE_LLD)
    return()
  endif()
  set(order ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)
  target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${order} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
endfunction()
