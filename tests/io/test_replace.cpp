/*
 * Exercises replace_file and resolve_target on real files inside a temporary folder. The replace
 * tests fill the folder with write, call replace_file, then compare both the bytes of the target
 * and the full listing of the folder, so a stray temporary or a lost neighbour shows up as well as
 * wrong content. Refusals must match their message exactly. The last test compares resolved names
 * only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/AtomicFile.h"
#include "io/System.h"
#include "temp_dir.h"

// The atomic replace through each system's own calls (SystemPosix.cpp,
// SystemWindows.cpp): these run on Linux and under wine alike.
namespace {

void write(const std::filesystem::path& p, const std::string& bytes)
{
    // The stream is a temporary, closed at the end of this statement, so the bytes are written
    // before the call under test opens the file.
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(ReplaceFile, ReplacesAFileWholeOrSaysWhyItCannot)
{
    TempDir dir;
    const auto target = dir.path / "a.tdl";
    // Fourteen bytes against the three of the replacement: an overwrite in place without
    // truncation would leave a tail.
    write(target, "old and longer");
    std::string error;
    ASSERT_TRUE(tandrel::replace_file(target.string(), "new", error)) << error;
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.tdl"});

    write(dir.path / "kept.tdl", "old");
    std::filesystem::permissions(dir.path / "kept.tdl", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::others_read);
    write(dir.path / "file", "x");
    const std::string no_temp =
        "cannot create a temporary file in its folder (the new file is written there first, then renamed): ";
    const std::pair<std::filesystem::path, std::string> refused[] = {
        {dir.path / "kept.tdl", "it is a read-only file; nothing was changed"},
        {dir.path, "it is a folder, not a regular file; nothing was changed"},
        {dir.path / "none" / "a.tdl", no_temp + "No such file or directory"},
        {dir.path / "file" / "a.tdl", no_temp + "Not a directory"},
    };
    // The cases share one error string and do not clear it, so the exact comparison also shows
    // that each refusal sets its own message.
    for (const auto& [path, reason] : refused) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(tandrel::replace_file(path.string(), "new", error));
        EXPECT_EQ(error, reason);
    }
    EXPECT_EQ(read_file(dir.path / "kept.tdl"), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.tdl", "file", "kept.tdl"}));
    // Windows removes no read-only file, the folder's cleanup included.
    std::filesystem::permissions(dir.path / "kept.tdl", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

TEST(ReplaceFile, RemovesTheTemporariesOfDeadProcessesAndOnlyThose)
{
    TempDir dir;
    // No system gives a process this number here: Linux's are below 2^22, Windows' small multiples of 4.
    const std::string dead = "a.tdl.tmp2147483000-0";
    // This process is alive, so a temporary with its number could belong to a save still under way
    // and has to stay.
    const std::string mine = "a.tdl.tmp" + std::to_string(tandrel::sys::process_id()) + "-7";
    const std::string other_file = "b.tdl.tmp2147483000-0";
    const std::string not_a_save = "a.tdl.tmp-notes";
    for (const auto& name : {dead, mine, other_file, not_a_save})
        write(dir.path / name, "left");
    std::string error;
    ASSERT_TRUE(tandrel::replace_file((dir.path / "a.tdl").string(), "new", error)) << error;
    // Just the dead process's leftover of a.tdl is gone. The list is sorted because entries() is
    // compared in order.
    std::vector<std::string> left{"a.tdl", not_a_save, mine, other_file};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.entries(), left);
}

TEST(ResolveTarget, TwoSpellingsOfOneFileNameIt)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path / "sub");
    // a.tdl is not created in this test, so a name has to resolve without its file existing.
    const std::string direct = tandrel::resolve_target((dir.path / "a.tdl").string());
    EXPECT_EQ(tandrel::resolve_target((dir.path / "sub" / ".." / "a.tdl").string()), direct);
    EXPECT_EQ(tandrel::resolve_target((dir.path / "." / "a.tdl").string()), direct);
    EXPECT_TRUE(std::filesystem::path(direct).is_absolute()) << direct;
}
