# Benchmarks of the local sync core: state file save/load, local scan and
# local Merkle tree. Built, never run by ctest; included from
# bench/CMakeLists.txt. Run them from a Release build for figures.
add_executable(state_bench ${CMAKE_CURRENT_LIST_DIR}/state_bench.cpp)
target_link_libraries(state_bench PRIVATE synccore)

add_executable(scan_bench ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp)
target_link_libraries(scan_bench PRIVATE synccore)
