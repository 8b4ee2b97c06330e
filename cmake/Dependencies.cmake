# Every external library comes from Debian 12 packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(simdjson REQUIRED)
find_package(absl REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(msgpack REQUIRED PATHS /usr/lib/x86_64-linux-gnu/cmake/msgpackc-cxx)
find_package(ZLIB REQUIRED)
if(QUORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(PC REQUIRED IMPORTED_TARGET re2 libzstd snappy libxxhash libcurl yaml-cpp libisal libpsl)
pkg_check_modules(GRPC REQUIRED grpc++ protobuf)

# gRPC, protobuf and Abseil are linked from their static archives: as shared libraries they cost every process
# megabytes of relocated tables and symbol lookups at start, used or not. Abseil is taken whole from the same
# archives, our own uses included, so that one copy of it exists.
option(QUORV_STATIC_GRPC "link gRPC, protobuf and Abseil statically" ON)
add_library(quorv_grpc INTERFACE)
if(QUORV_STATIC_GRPC)
  set(grpc_static)
  set(grpc_shared)
  foreach(lib IN LISTS GRPC_STATIC_LIBRARIES)
    if(lib MATCHES "^(grpc\\+\\+|grpc|gpr|upb|address_sorting|protobuf|absl_.*)$")
      find_library(QUORV_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
      list(APPEND grpc_static ${QUORV_STATIC_${lib}})
    else()
      list(APPEND grpc_shared ${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES grpc_static)
  target_link_libraries(quorv_grpc INTERFACE "-Wl,--start-group" ${grpc_static} "-Wl,--end-group" ${grpc_shared})
else()
  target_link_libraries(quorv_grpc INTERFACE ${GRPC_LINK_LIBRARIES}
    absl::flat_hash_map absl::flat_hash_set absl::synchronization absl::hash absl::strings)
endif()
target_include_directories(quorv_grpc INTERFACE ${GRPC_INCLUDE_DIRS})
# ZooKeeper's own C client (libzookeeper-mt-dev), for the ZooKeeper-based service discovery.
find_library(ZOOKEEPER_MT_LIBRARY zookeeper_mt REQUIRED)
find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
add_library(quorv_zookeeper INTERFACE)
target_link_libraries(quorv_zookeeper INTERFACE ${ZOOKEEPER_MT_LIBRARY})
target_include_directories(quorv_zookeeper SYSTEM INTERFACE ${ZOOKEEPER_INCLUDE_DIR})
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

add_library(quorv_deps INTERFACE)
target_link_libraries(quorv_deps INTERFACE
  PkgConfig::PC
  Boost::headers
  fmt::fmt
  nlohmann_json::nlohmann_json
  simdjson::simdjson
  quorv_grpc
  OpenSSL::Crypto OpenSSL::SSL
  msgpackc-cxx
  ZLIB::ZLIB
  Threads::Threads)
