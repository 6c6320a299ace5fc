# The analysis run of a working folder: decoding, log reading, matching and the result files.
target_sources(brimvale_pipeline PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/run_pipeline.cpp)
target_link_libraries(brimvale_pipeline PUBLIC brimvale_manual brimvale_compare brimvale_output brimvale_discovery)
