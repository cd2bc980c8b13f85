// The textfile writer: a reader never sees part of a file, what is not a
// regular file is left alone, and a full file system leaves no temporary file
// and the old file as it was.

#include <vexa/textfile_writer.h>

#include "scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened yields an empty string, not a failure. In the concurrent test a
// moment without the file would therefore count as torn, since empty text matches neither expected
// content.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Names come back in directory order, which is unspecified, so callers compare a single name or
// just the count. Dot files other than the two standard entries are kept, so a hidden temporary
// file would show up too.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (d) {
        dirent* e = readdir(d);
        if (!e)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    return names;
}

TEST(TextfileWriter, WritesAndReplacesWithTheMode)
{
    Scratch dir;
    const std::string path = dir.path("vexa.prom");
    TextfileWriter w(path, true);
    ASSERT_EQ(w.write("first\n"), 1) << w.error();
    ASSERT_EQ(w.write("second\n"), 1) << w.error();
    EXPECT_EQ(slurp(path), "second\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // readable by node_exporter's own user
    // Comparing the whole listing also proves that neither of the two writes left a second file
    // behind.
    EXPECT_EQ(entries(dir.dir), std::vector<std::string> { "vexa.prom" });
}

TEST(TextfileWriter, AReaderSeesOnlyWholeFiles)
{
    Scratch dir;
    const std::string path = dir.path("vexa.prom");
    // Two texts of different lengths, each larger than one write of a page.
    const std::string a(256 * 1024, 'a');
    const std::string b(64 * 1024 + 17, 'b');
    TextfileWriter w(path);
    ASSERT_EQ(w.write(a), 1);

    std::atomic<bool> done { false };
    std::atomic<int> writes { 0 };
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // Even rounds write b and odd ones a. As a is already in place before the thread
            // starts, every round changes both content and length.
            if (w.write(i % 2 ? a : b) != 1)
                break;
            writes.fetch_add(1);
        }
        // Set after a failed write as well, or the reading loop below would never end; the
        // shortfall then shows in the count of writes.
        done = true;
    });
    int reads = 0;
    int torn = 0;
    // The floor of 50 reads keeps the check meaningful when the writer finishes before the reader
    // has got going.
    while (!done || reads < 50) {
        const std::string got = slurp(path);
        if (got != a && got != b)
            ++torn;
        ++reads;
        if (done && reads >= 50)
            break;
    }
    writer.join();
    EXPECT_EQ(writes.load(), 300);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(entries(dir.dir).size(), 1u);
}

TEST(TextfileWriter, LeavesWhatIsNotARegularFileAlone)
{
    Scratch dir;
    const std::string fifo = dir.path("fifo.prom");
    const std::string sub = dir.path("dir.prom");
    const std::string link = dir.path("link.prom");
    const std::string target = dir.path("target");
    const std::string device = dir.path("null.prom");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    {
        std::ofstream(target) << "kept\n";
    }
    // The link leads to a regular file, so a check that followed links would accept it. For the
    // same reason lstat is used below, to look at the link itself.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::vector<std::string> paths { fifo, sub, link };
    // A character device (the one /dev/null is) where this user may make one.
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        paths.push_back(device);
    else
        std::printf("no device node test: mknod: %s\n", strerror(errno));
    for (const auto& p : paths) {
        struct stat before;
        ASSERT_EQ(lstat(p.c_str(), &before), 0);
        TextfileWriter w(p);
        EXPECT_EQ(w.write("x 1\n"), -1) << p;
        EXPECT_NE(w.error().find("not a regular file"), std::string::npos) << w.error();
        struct stat after;
        ASSERT_EQ(lstat(p.c_str(), &after), 0);
        // A file renamed over the path would bring a new inode, even if its type and mode matched.
        EXPECT_EQ(after.st_ino, before.st_ino) << p;
        EXPECT_EQ(after.st_mode, before.st_mode) << p;
    }
    EXPECT_EQ(slurp(target), "kept\n");
    rmdir(sub.c_str());
    // With the directory removed, the target takes its place in the count: fifo, link and target
    // make 3, equal to the 3 paths, or 4 and 4 with the device.
    auto names = entries(dir.dir);
    EXPECT_EQ(names.size(), paths.size()) << "a temporary file was left";
}

TEST(TextfileWriter, FullFileSystemLeavesNoTemporaryFile)
{
    Scratch dir;
    if (mount("tmpfs", dir.dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno) << "): needs root";
    }
    const std::string path = dir.path("vexa.prom");
    TextfileWriter w(path);
    ASSERT_EQ(w.write("vexa_up 1\n"), 1) << w.error();
    // 1 MiB against a 64 KiB file system, so the write must run out of space.
    const std::string big(1024 * 1024, 'x');
    EXPECT_EQ(w.write(big), -1);
    EXPECT_NE(w.error().find(strerror(ENOSPC)), std::string::npos) << w.error();
    EXPECT_EQ(slurp(path), "vexa_up 1\n");
    // Listed before the unmount, which takes the tmpfs and its files out of view.
    const auto names = entries(dir.dir);
    umount(dir.dir.c_str());
    EXPECT_EQ(names, std::vector<std::string> { "vexa.prom" });
}

TEST(TextfileWriter, MissingDirectoryIsOneClearError)
{
    TextfileWriter w("/nonexistent-vexa-dir/vexa.prom");
    EXPECT_EQ(w.write("x 1\n"), -1);
    EXPECT_NE(w.error().find("/nonexistent-vexa-dir/vexa.prom"), std::string::npos) << w.error();
}

} // namespace
