# TarnokUpdater.exe: one static file of the window subsystem with its resources.
add_executable(TarnokUpdater WIN32 ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/res/TarnokUpdater.rc)
target_link_libraries(TarnokUpdater PRIVATE tarnok_win tarnok_app)
target_link_options(TarnokUpdater PRIVATE -municode -mwindows $<$<CONFIG:Release,MinSizeRel>:-s>)
set_target_properties(TarnokUpdater PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The resource compiler finds the manifest and icon beside the script.
set_source_files_properties(${PROJECT_SOURCE_DIR}/res/TarnokUpdater.rc PROPERTIES
  OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/res/TarnokUpdater.manifest;${PROJECT_SOURCE_DIR}/res/app.ico;${PROJECT_SOURCE_DIR}/res/banner.jpg")
