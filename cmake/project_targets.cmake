# The project's own compiled targets, for what is a property of each target
# rather than a usage requirement that vc_build_flags could carry.

# vc_targets_below(DIRECTORY OUT): the targets defined in DIRECTORY and the
# directories below it.
function(vc_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    vc_targets_below(${child} child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# vc_project_targets(OUT): the programs and libraries of the project that
# are compiled with its flags (those linking vc_build_flags); called once
# every target exists.
function(vc_project_targets out)
  vc_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(compiled "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND "vc_build_flags" IN_LIST links)
      list(APPEND compiled ${target})
    endif()
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()
