# norla_proto_library(<target> PROTOS <files relative to ROOT> [DEPS <proto targets>] [ROOT <dir>])
#
# Runs protoc with protoc-gen-norla on each file and builds the records into
# <target>, which links norla_proto_runtime and the DEPS. ROOT defaults to
# proto/; the roots of the DEPS and proto/ are import paths as well.
#
# For tests it also writes <target>'s descriptor set (imports included,
# target property NORLA_PROTO_DESCRIPTOR_SET) and builds <target>_crosscheck,
# the conversions to stock libprotobuf messages; see
# norla_proto_crosscheck_test below.

set(NORLA_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/generated/proto)

function(norla_proto_library target)
  cmake_parse_arguments(P "" "ROOT" "PROTOS;DEPS" ${ARGN})
  if(NOT P_ROOT)
    set(P_ROOT ${CMAKE_SOURCE_DIR}/proto)
  endif()
  set(gen ${NORLA_PROTO_GEN_DIR})

  set(roots ${P_ROOT})
  set(dep_files)
  set(dep_crosscheck)
  foreach(dep IN LISTS P_DEPS)
    get_target_property(dep_roots ${dep} NORLA_PROTO_ROOTS)
    get_target_property(files ${dep} NORLA_PROTO_FILES)
    list(APPEND roots ${dep_roots})
    list(APPEND dep_files ${files})
    list(APPEND dep_crosscheck ${dep}_crosscheck)
  endforeach()
  list(APPEND roots ${CMAKE_SOURCE_DIR}/proto)
  list(REMOVE_DUPLICATES roots)
  set(include_flags)
  foreach(root IN LISTS roots)
    list(APPEND include_flags -I${root})
  endforeach()

  set(abs_protos)
  foreach(proto IN LISTS P_PROTOS)
    list(APPEND abs_protos ${P_ROOT}/${proto})
  endforeach()
  set(all_files ${abs_protos} ${dep_files})
  list(REMOVE_DUPLICATES all_files)

  set(sources)
  set(crosscheck_sources)
  set(stems)
  foreach(proto IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    list(APPEND stems ${stem})
    set(outs ${gen}/${stem}.pb.h ${gen}/${stem}.pb.cc)
    set(crosscheck_outs ${gen}/${stem}.pb.crosscheck.h ${gen}/${stem}.pb.crosscheck.cc)
    add_custom_command(
      OUTPUT ${outs} ${crosscheck_outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND protobuf::protoc ${include_flags}
              --plugin=protoc-gen-norla=$<TARGET_FILE:protoc-gen-norla>
              --norla_out=${gen} ${P_ROOT}/${proto}
      DEPENDS ${all_files} protoc-gen-norla
      COMMENT "protoc-gen-norla ${proto}"
      VERBATIM)
    list(APPEND sources ${gen}/${stem}.pb.cc)
    list(APPEND crosscheck_sources ${gen}/${stem}.pb.crosscheck.cc)
  endforeach()

  add_library(${target} ${sources})
  target_include_directories(${target} PUBLIC ${gen})
  target_link_libraries(${target} PUBLIC norla_proto_runtime ${P_DEPS})
  set_target_properties(${target} PROPERTIES
    NORLA_PROTO_ROOTS "${roots}"
    NORLA_PROTO_FILES "${all_files}"
    NORLA_PROTO_STEMS "${stems}"
    NORLA_PROTO_DESCRIPTOR_SET ${gen}/${target}.desc)

  if(TARGET norla_proto_crosscheck)
    add_custom_command(
      OUTPUT ${gen}/${target}.desc
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND protobuf::protoc ${include_flags} --include_imports
              --descriptor_set_out=${gen}/${target}.desc ${abs_protos}
      DEPENDS ${all_files}
      COMMENT "descriptor set of ${target}"
      VERBATIM)
    add_library(${target}_crosscheck ${crosscheck_sources} ${gen}/${target}.desc)
    target_link_libraries(${target}_crosscheck PUBLIC ${target} norla_proto_crosscheck ${dep_crosscheck})
  endif()
endfunction()

# norla_proto_crosscheck_test(<proto target>)
#
# A test that checks every message type of the target's own files against
# stock libprotobuf (random messages both ways, encoded_len, byte equality).
function(norla_proto_crosscheck_test target)
  if(NOT TARGET norla_proto_crosscheck)
    return()
  endif()
  get_target_property(stems ${target} NORLA_PROTO_STEMS)
  get_target_property(descriptor_set ${target} NORLA_PROTO_DESCRIPTOR_SET)
  set(includes "")
  set(calls "")
  foreach(stem IN LISTS stems)
    string(MAKE_C_IDENTIFIER "${stem}" id)
    string(APPEND includes "#include \"${stem}.pb.crosscheck.h\"\n")
    string(APPEND calls "  norla::proto::crosscheck::register_${id}(registry);\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_crosscheck_test.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT
"// Written by norla_proto_crosscheck_test.
#include <gtest/gtest.h>

#include \"norla/proto/crosscheck/check.h\"
@includes@
TEST(ProtoCrosscheck, @target@) {
  norla::proto::crosscheck::Registry registry;
@calls@  auto failures = norla::proto::crosscheck::check_all_messages(\"@descriptor_set@\", registry);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
" @ONLY)
  norla_test(${target}_crosscheck_test SOURCES ${source} LIBS ${target}_crosscheck)
endfunction()
