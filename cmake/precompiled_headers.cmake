# The standard headers nearly every unit of the project includes, parsed once
# per build instead of once per unit: one target precompiles them and every
# other target of the project (those linking vc_build_flags) reuses that
# header, which saves 0.3-0.5 s of each unit's compile (bench/README.md).
# Files still include what they use: the posix preset builds without it
# (-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON), so a missing include fails there.
# Every unit sees these headers, so argument-dependent lookup may find a std
# function a file never included (std::quoted for quoted(text)): a call to
# one of our own that shares a std name is qualified.
set(VC_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <stdexcept> <string> <string_view> <system_error> <thread> <utility> <vector>)

# vc_share_precompiled_headers(OWNER): OWNER precompiles the headers and every
# other compiled target of the project reuses them; called once all targets
# exist. Every unit that uses them waits for that one compile, so one unit
# that gains little from it (kiv's command line, whose cost is CLI11) sets
# SKIP_PRECOMPILE_HEADERS and keeps a second CPU busy meanwhile.
function(vc_share_precompiled_headers owner)
  target_precompile_headers(${owner} PRIVATE ${VC_PRECOMPILED_HEADERS})
  vc_project_targets(targets)
  list(REMOVE_ITEM targets ${owner})
  foreach(target IN LISTS targets)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()
