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
pkg_check_modules(PC REQUIRED IMPORTED_TARGET grpc++ protobuf re2 libzstd snappy libxxhash libcurl yaml-cpp libisal libpsl icu-uc)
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
  absl::flat_hash_map absl::flat_hash_set absl::synchronization absl::hash absl::strings
  OpenSSL::Crypto OpenSSL::SSL
  msgpackc-cxx
  ZLIB::ZLIB
  Threads::Threads)
