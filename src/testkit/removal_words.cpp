/*
 * Turns the record of a temporary directory's removal into one line of English for a warning or a
 * test's message. left_behind_reason walks the record's optional parts and joins a clause for each
 * one present, leaving the wording of a replaced root and of a hazard to two local helpers.
 * temp_dir_left_notice wraps that reason in a warning line, and temp_dir hands this function to
 * the TempDir it creates, so the words are built only when the notice is called.
 */
#include "testkit/removal_words.h"

#include <string_view>

#include "platform/executable.h"

namespace testkit {
namespace {

// What stands at a root instead of the directory made there, after "ROOT is
// now ".
std::string what_stands(const platform::TreeRemoval& removal) {
  using platform::RootFound;
  constexpr std::string_view kNotMade = ", not the directory made there, left as it is";
  // Needs root_found to be set, which left_behind_reason tests before calling.
  switch (*removal.root_found) {
    case RootFound::mount_point:
      return "a mount point (something was mounted on it), left as it is with everything below "
             "it";
    case RootFound::other_directory:
      return "another directory than the one made there (put or mounted in its place), left as "
             "it is with everything below it";
    case RootFound::symbolic_link:
      // The link's target is optional, so a link without one still gets a full clause, with
      // "(unreadable)" in its place.
      return "a symbolic link to " +
             (removal.root_link_target ? platform::path_text(*removal.root_link_target)
                                       : std::string("(unreadable)")) +
             std::string(kNotMade);
    case RootFound::regular_file:
      return "a regular file" + std::string(kNotMade);
    case RootFound::fifo:
      return "a FIFO" + std::string(kNotMade);
    case RootFound::socket:
      return "a socket" + std::string(kNotMade);
    case RootFound::device:
      return "a device" + std::string(kNotMade);
    case RootFound::other_kind:
      // Leaves the switch for the return below it, which also ends the function for a value that
      // matches no case.
      break;
  }
  return "a file of another kind" + std::string(kNotMade);
}

// What kept the removal from a path.
std::string hazard_text(const platform::RemovalStop& stop) {
  using platform::RemovalHazard;
  const std::string path = platform::path_text(stop.path);
  switch (stop.kind) {
    case RemovalHazard::changed_while_removed:
      return path + " changed while being removed, left as it is";
    case RemovalHazard::moved_while_removed:
      return path + " moved while being removed; the removal stopped there";
    case RemovalHazard::leads_out_of_tree:
      return path + " leads out of the tree, to " + platform::path_text(stop.to) +
             " (a link this system follows even when asked not to), left as it is";
    case RemovalHazard::root_leads_elsewhere:
      return path + " leads to " + platform::path_text(stop.to) +
             " (a link this system follows even when asked not to), left as it is";
    case RemovalHazard::root_not_directory:
      break;
  }
  return path + " is not a directory (a link is never followed)";
}

}  // namespace

std::string left_behind_reason(const platform::TreeRemoval& removal) {
  std::string text;
  // The separator goes in front of a part, and only when text already holds one, so a single part
  // stands bare and two give "A; B".
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  const std::string root = platform::path_text(removal.root);
  if (removal.root_found)
    add(root + " is now " + what_stands(removal));
  // Independent of root_found: a directory moved from /tmp/a to /tmp/b while a file took its old
  // name yields both clauses, the root's first.
  if (removal.moved_to) {
    add("the directory made as " + root + " is now " + platform::path_text(*removal.moved_to) +
        ", left as it is");
  }
  for (const auto& mount : removal.mounts_left)
    add(platform::path_text(mount) + " is a mount point (another file system), left as it is");
  if (removal.error)
    add(*removal.error);
  if (removal.hazard)
    add(hazard_text(*removal.hazard));
  return text;
}

std::string temp_dir_left_notice(const std::filesystem::path& directory,
                                 const platform::TreeRemoval& left) {
  return "warning: cannot remove temporary directory " + platform::path_text(directory) + ": " +
         left_behind_reason(left) + "\n";
}

platform::TempDir temp_dir(std::string_view prefix) {
  return platform::TempDir(prefix, temp_dir_left_notice);
}

}  // namespace testkit
