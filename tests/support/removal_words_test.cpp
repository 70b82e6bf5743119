// The words for what removing a temporary directory left behind: each fact
// the platform reports, and how several join.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/removal_words.h"

namespace {

using platform::RemovalHazard;
using platform::RemovalStop;
using platform::RootFound;
using platform::TreeRemoval;

// The messages in `failed` and `all` spell this path out again instead of building it from the
// constant. Changing the value here alone breaks the last row, whose expected text is built from
// `root`.
constexpr const char* kRoot = "/tmp/vc-test-abc123";

// The row "nothing left" expects an empty reason for exactly this value, so the defaults of the
// other TreeRemoval fields must mean that nothing was found. The other helpers start here and add
// one fact.
TreeRemoval at_root() {
  TreeRemoval removal;
  removal.root = kRoot;
  return removal;
}

// For a symbolic link this leaves `root_link_target` at its default, which is worded as
// "(unreadable)". A row that wants a target sets it afterwards, as `link` does.
TreeRemoval found(RootFound what) {
  TreeRemoval removal = at_root();
  removal.root_found = what;
  return removal;
}

// `to` matters for the two hazards that lead somewhere, which name it in their words. The other
// hazards leave it empty, and their expected reasons mention no target.
TreeRemoval stopped(RemovalHazard kind, std::filesystem::path path, std::filesystem::path to = {}) {
  TreeRemoval removal = at_root();
  removal.hazard = RemovalStop{kind, std::move(path), std::move(to)};
  return removal;
}

}  // namespace

// Builds each TreeRemoval by hand and compares the full wording, so a changed comma or a reordered
// clause fails the row. Single facts come first, then the combinations that fix how clauses are
// joined: by "; ", with no mark at the end.
UNIT_TEST(left_behind_reason_words_each_fact_of_a_removal) {
  struct Row {
    const char* what;
    TreeRemoval removal;
    std::string reason;
  };
  TreeRemoval link = found(RootFound::symbolic_link);
  link.root_link_target = "/elsewhere";
  TreeRemoval moved = at_root();
  moved.moved_to = std::string(kRoot) + ".old";
  // Two facts that can hold together: something else stands at the root's path, and the directory
  // made there lives on under a new name. The root's clause comes first.
  TreeRemoval replaced_and_moved = found(RootFound::other_directory);
  replaced_and_moved.moved_to = std::string(kRoot) + ".old";
  TreeRemoval mounts = at_root();
  // Two mounts give two complete clauses in the order of this list, not one clause naming both.
  mounts.mounts_left = {std::string(kRoot) + "/a/mnt", std::string(kRoot) + "/b"};
  TreeRemoval failed = at_root();
  // The error is expected back word for word, without a prefix or a closing "left as it is".
  failed.error = "unlinkat /tmp/vc-test-abc123/f: Permission denied";
  // Copies `link`, so the root's kind and its target come along. No hazard is set, so the last row
  // fixes the order root, move, mounts, error, but not where a hazard would stand among them.
  TreeRemoval all = link;
  all.moved_to = std::string(kRoot) + ".old";
  all.mounts_left = {std::string(kRoot) + "/mnt"};
  all.error = "rmdir /tmp/vc-test-abc123: Device or resource busy";
  const std::string root = kRoot;
  // Shared ending for a root that is now something other than a directory. The rows for a mount
  // point and for another directory end differently, since those can have contents that are left
  // too.
  const std::string not_made = ", not the directory made there, left as it is";
  const std::vector<Row> rows{
      {"nothing left", at_root(), ""},
      {"mounted on", found(RootFound::mount_point),
       root + " is now a mount point (something was mounted on it), left as it is with "
              "everything below it"},
      {"another directory", found(RootFound::other_directory),
       root + " is now another directory than the one made there (put or mounted in its "
              "place), left as it is with everything below it"},
      {"a link", link, root + " is now a symbolic link to /elsewhere" + not_made},
      {"an unreadable link", found(RootFound::symbolic_link),
       root + " is now a symbolic link to (unreadable)" + not_made},
      {"a file", found(RootFound::regular_file), root + " is now a regular file" + not_made},
      {"a FIFO", found(RootFound::fifo), root + " is now a FIFO" + not_made},
      {"a socket", found(RootFound::socket), root + " is now a socket" + not_made},
      {"a device", found(RootFound::device), root + " is now a device" + not_made},
      {"another kind", found(RootFound::other_kind),
       root + " is now a file of another kind" + not_made},
      {"moved away", moved,
       "the directory made as " + root + " is now " + root + ".old, left as it is"},
      {"replaced and moved", replaced_and_moved,
       root +
           " is now another directory than the one made there (put or mounted in its "
           "place), left as it is with everything below it; the directory made as " +
           root + " is now " + root + ".old, left as it is"},
      {"mounts inside", mounts,
       root + "/a/mnt is a mount point (another file system), left as it is; " + root +
           "/b is a mount point (another file system), left as it is"},
      {"a failed call", failed, "unlinkat /tmp/vc-test-abc123/f: Permission denied"},
      {"changed while removed", stopped(RemovalHazard::changed_while_removed, root + "/d"),
       root + "/d changed while being removed, left as it is"},
      {"moved while removed", stopped(RemovalHazard::moved_while_removed, root + "/d"),
       root + "/d moved while being removed; the removal stopped there"},
      {"an entry leading out", stopped(RemovalHazard::leads_out_of_tree, root + "/l", "/etc"),
       root + "/l leads out of the tree, to /etc (a link this system follows even when asked "
              "not to), left as it is"},
      {"the root leading elsewhere", stopped(RemovalHazard::root_leads_elsewhere, root, "/etc"),
       root + " leads to /etc (a link this system follows even when asked not to), left as it "
              "is"},
      {"the root no directory", stopped(RemovalHazard::root_not_directory, root),
       root + " is not a directory (a link is never followed)"},
      {"all at once, root first, failure last", all,
       root + " is now a symbolic link to /elsewhere" + not_made + "; the directory made as " +
           root + " is now " + root + ".old, left as it is; " + root +
           "/mnt is a mount point (another file system), left as it is; rmdir " + root +
           ": Device or resource busy"},
  };
  for (const Row& row : rows) {
    CHECK_EQ(testkit::left_behind_reason(row.removal), row.reason, "{}", row.what);
    // Ties the two answers together: `nothing_left()` must be true exactly when the reason is
    // empty. A new fact that is worded but not counted there, or the reverse, fails here.
    CHECK_EQ(row.removal.nothing_left(), row.reason.empty(), "{}: anything left", row.what);
  }
}

// Fixes the frame around the reason: the warning prefix, the directory, a colon, and a line feed
// at the end that the reason itself lacks. The argument and `removal.root` hold the same path, so
// this case does not tell which of them is printed where.
UNIT_TEST(temp_dir_left_notice_names_the_directory_and_the_reason) {
  TreeRemoval removal = found(RootFound::fifo);
  CHECK_EQ(testkit::temp_dir_left_notice(kRoot, removal),
           std::string("warning: cannot remove temporary directory ") + kRoot + ": " + kRoot +
               " is now a FIFO, not the directory made there, left as it is\n",
           "the notice");
}
