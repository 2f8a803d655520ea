/*
 * Drives RotatingFileWriter against real temporary folders and checks what is left in them: file
 * contents, names, permissions and file types. FakeClock makes backup names predictable, so a test
 * can name the backup of each rotation in advance through backupName. Most tests keep the writer
 * in an inner block, so its destructor closes the file and joins the clean-up thread before the
 * folder is read. FIFO cases pair the writer with PipeReader, whose non-blocking read end lets the
 * writer open the pipe and lets a test collect what arrived without hanging.
 */
#include "bridge/core/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/logs_testing.h"
#include "core/sync/thread.h"

namespace bridge::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::March;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::TempFolder;

// 2024-03-05 06:07:08.009 UTC, then one second later at each call.
class FakeClock {
  public:
    // The returned function captures this, so the FakeClock must outlive the writer. Reading k
    // (counting from 0) returns 06:07:(08+k).009, and the writer reads the clock once per
    // rotation, so the k-th rotation gets reading k.
    RotatingFileWriter::Clock clock() {
        return [this] {
            auto t = next_;
            next_ += 1s;
            return t;
        };
    }

  private:
    std::chrono::system_clock::time_point next_ =
        std::chrono::sys_days{std::chrono::year{2024} / March / 5} + 6h + 7min + 8s + 9ms;
};

// The name of the backup of "app.log" made at the fake clock's k-th reading.
std::string backupName(int k) {
    // Mirrors FakeClock: k = 0 gives "app-2024-03-05T06-07-08.009.log". It holds only while 8 + k
    // stays below 60, that is for k up to 51.
    return fmt::format("app-2024-03-05T06-07-{:02}.009.log", 8 + k);
}

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions();
}

// The reading end of a FIFO, opened without waiting for a writer; does nothing for a path
// that is not a FIFO.
class PipeReader {
  public:
    // O_NONBLOCK makes opening the read end return at once even with no writer; a blocking open
    // would hang here until the writer opened the pipe.
    explicit PipeReader(const std::string& path) {
        if (fs::is_fifo(path)) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PipeReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Everything written so far.
    std::string drain() {
        std::string out;
        char buffer[4096];
        // The loop ends when read returns 0 (no writer holds the pipe) or -1 (EAGAIN on an empty
        // non-blocking pipe, or a bad descriptor when fd_ is -1), so an empty string comes back in
        // each of those cases.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }

  private:
    int fd_ = -1;
};

TEST(RotatingWriterTest, BackupNameIsStemUtcTimeAndExtension) {
    // The extra 999us checks that backupFileName floors to milliseconds: the name says .009, not
    // .010.
    const auto t =
        std::chrono::sys_days{std::chrono::year{2024} / March / 5} + 6h + 7min + 8s + 9ms + 999us;
    struct Case {
        std::string file, backup;
    };
    // The cases cover a folder, no folder, a stem containing a dot (only the last dot starts the
    // extension) and no extension at all.
    const Case cases[] = {
        {"/var/log/durovoviriv.log", "/var/log/durovoviriv-2024-03-05T06-07-08.009.log"},
        {"durovoviriv.log", "durovoviriv-2024-03-05T06-07-08.009.log"},
        {"logs/a.b.txt", "logs/a.b-2024-03-05T06-07-08.009.txt"},
        {"logs/plain", "logs/plain-2024-03-05T06-07-08.009"},
    };
    for (const Case& c : cases) EXPECT_EQ(backupFileName(c.file, t), c.backup) << c.file;
}

TEST(RotatingWriterTest, RecognisesBackupsByName) {
    struct Case {
        std::string name;
        std::optional<std::string> time;
    };
    // The rejected names fail on a different stem, a different extension, missing milliseconds
    // (wrong length), month 13, hour 24, and a space where the 'T' belongs.
    const Case cases[] = {
        {"app-2024-03-05T06-07-08.009.log", "2024-03-05T06-07-08.009"},
        {"app-1999-12-31T23-59-59.999.log", "1999-12-31T23-59-59.999"},
        {"app.log", std::nullopt},
        {"other-2024-03-05T06-07-08.009.log", std::nullopt},
        {"app-2024-03-05T06-07-08.009.txt", std::nullopt},
        {"app-2024-03-05T06-07-08.log", std::nullopt},
        {"app-2024-13-05T06-07-08.009.log", std::nullopt},
        {"app-2024-03-05T24-07-08.009.log", std::nullopt},
        {"app-2024-03-05 06-07-08.009.log", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(backupTimeText("/logs/app.log", c.name), c.time) << c.name;
}

// The first write rotates when it would make an existing file reach the limit; later writes
// rotate only when they would pass it.
TEST(RotatingWriterTest, RotatesByTheSizeLimit) {
    struct Case {
        const char* what;
        std::optional<std::string> existing;
        std::vector<std::string> writes;
        std::string current;
        std::vector<std::string> backups;  // contents, oldest first
    };
    // With a limit of 10: "abcd" plus a first write of 6 gives 10, which reaches the limit and
    // rotates; "12345" then "67890" gives 10, which is allowed after the first write; adding "x"
    // would make 11, so it rotates. An empty existing file with a first write of 10 also reaches
    // the limit, leaving an empty backup.
    const Case cases[] = {
        {"later writes may reach the limit", std::nullopt, {"12345", "67890"}, "1234567890", {}},
        {"a later write that would pass it rotates",
         std::nullopt,
         {"12345", "67890", "x"},
         "x",
         {"1234567890"}},
        {"existing file below the limit is appended to", "abc", {"123456"}, "abc123456", {}},
        {"first write that reaches the limit rotates", "abcd", {"123456"}, "123456", {"abcd"}},
        {"even an empty file is rotated", "", {"1234567890"}, "1234567890", {""}},
        {"each rotation makes one backup",
         std::nullopt,
         {"123456", "7890ab", "cdefgh"},
         "cdefgh",
         {"123456", "7890ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        if (c.existing) testing::writeFile(dir / "app.log", *c.existing);
        FakeClock clock;
        {
            // A backup count of 0 turns the clean-up off, so every backup listed in the case must
            // still be there.
            RotatingFileWriter writer(dir / "app.log", 10, 0, clock.clock());
            for (const std::string& w : c.writes) {
                auto [n, err] = writer.Write(w);
                EXPECT_TRUE(err.ok()) << err.Text();
                EXPECT_EQ(n, w.size());
            }
        }
        EXPECT_EQ(testing::readFile(dir / "app.log"), c.current);
        std::vector<std::string> backups;
        for (std::size_t k = 0; k < c.backups.size(); ++k) {
            backups.push_back(testing::readFile(dir / backupName(static_cast<int>(k))));
        }
        EXPECT_EQ(backups, c.backups);
        // The count is the current file plus the expected backups, so any extra rotation or stray
        // file shows up here.
        EXPECT_EQ(testing::folderNames(dir.path()).size(), 1 + c.backups.size());
    }
}

TEST(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
    TempFolder dir;
    const auto t = std::chrono::sys_days{std::chrono::year{2024} / March / 5} + 9ms;
    {
        // The clock never moves. The third write finds the .009 name taken by the first rotation
        // and takes .010 instead. Limit 4: "aaaa" fills the new file; "bbbb" and "cccc" would each
        // pass the limit, so each rotates.
        RotatingFileWriter writer(dir / "app.log", 4, 0, [t] { return t; });
        for (const char* w : {"aaaa", "bbbb", "cccc"}) ASSERT_TRUE(writer.Write(w).second.ok());
    }
    EXPECT_EQ(testing::readFile(dir / "app-2024-03-05T00-00-00.009.log"), "aaaa");
    EXPECT_EQ(testing::readFile(dir / "app-2024-03-05T00-00-00.010.log"), "bbbb");
    EXPECT_EQ(testing::readFile(dir / "app.log"), "cccc");
}

TEST(RotatingWriterTest, NewFileKeepsTheOldFilesPermissions) {
    for (auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664)}) {
        TempFolder dir;
        // Eight existing bytes plus the first write of four gives 12, at least 10, so the first
        // Write rotates.
        testing::writeFile(dir / "app.log", "12345678");
        fs::permissions(dir / "app.log", mode);
        RotatingFileWriter writer(dir / "app.log", 10, 0);
        ASSERT_TRUE(writer.Write("abcd").second.ok());
        EXPECT_EQ(testing::folderNames(dir.path()).size(), 2u) << "rotated";
        // Modes such as 0664 carry bits that a umask like 022 strips when a file is made. The
        // writer's SetPermissions call after opening is what keeps them.
        EXPECT_EQ(permissionsOf(dir / "app.log"), mode);
    }
}

// Without a thread for its clean-up there is no writer: Make says why, and touches no file.
TEST(RotatingWriterTest, MakeWithoutAThreadToSpareFails) {
    TempFolder dir;
    {
        ::core::sync::FailThreadStart noThread(1);
        auto [writer, err] = RotatingFileWriter::Make(dir / "app.log", 10, 5);
        EXPECT_EQ(writer, nullptr);
        EXPECT_EQ(err.Text(),
                  "cannot start the log clean-up thread: Resource temporarily unavailable");
    }
    // Nothing was made, because the writer opens its file only at the first Write, never in the
    // constructor.
    EXPECT_THAT(testing::folderNames(dir.path()), IsEmpty());
    auto [writer, err] = RotatingFileWriter::Make(dir / "app.log", 10, 5);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(writer->Write("line\n").second.ok());
    EXPECT_EQ(testing::readFile(dir / "app.log"), "line\n");
}

TEST(RotatingWriterTest, CreatesMissingFolders) {
    TempFolder dir;
    // Both "a" and "a/b" are missing. makeFolders collects them from the inside out and creates
    // them outermost first, then sets 0744 on each folder explicitly.
    RotatingFileWriter writer(dir / "a/b/app.log", 10, 5);
    ASSERT_TRUE(writer.Write("line\n").second.ok());
    EXPECT_EQ(testing::readFile(dir / "a/b/app.log"), "line\n");
    EXPECT_EQ(permissionsOf(dir / "a"), fs::perms(0744));
    EXPECT_EQ(permissionsOf(dir / "a/b"), fs::perms(0744));
}

TEST(RotatingWriterTest, WriteLargerThanTheLimitIsRefusedAndNeighboursAreWritten) {
    TempFolder dir;
    // Eleven bytes are refused before any rotation is considered, so "12345" and "678" share one
    // file and no backup appears.
    RotatingFileWriter writer(dir / "app.log", 10, 0);
    EXPECT_TRUE(writer.Write("12345").second.ok());
    auto [n, err] = writer.Write("abcdefghijk");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.Text(), "write length 11 exceeds maximum file size 10");
    EXPECT_TRUE(writer.Write("678").second.ok());
    EXPECT_EQ(testing::readFile(dir / "app.log"), "12345678");
    EXPECT_THAT(testing::folderNames(dir.path()), ElementsAre("app.log"));
}

TEST(RotatingWriterTest, FailedRenameLosesTheLineAndLoggingGoesOn) {
    TempFolder dir;
    // The name fits the file system; its backup name, 24 characters longer, does not.
    const std::string name = dir / (std::string(240, 'n') + ".log");
    RotatingFileWriter writer(name, 10, 0);
    ASSERT_TRUE(writer.Write("123456").second.ok());

    // 6 + 6 > 10 forces a rotation. The file is closed, the rename fails, and the write returns 0.
    auto [n, err] = writer.Write("abcdef");
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(testing::readFile(name), "123456");

    // The file is closed after the failed rotation, so this write reopens it as an existing file.
    // 6 + 2 = 8 stays below the limit, so it is appended with no rotation.
    ASSERT_TRUE(writer.Write("gh").second.ok());
    EXPECT_EQ(testing::readFile(name), "123456gh");
    EXPECT_EQ(testing::folderNames(dir.path()).size(), 1u);
}

TEST(RotatingWriterTest, FailedCreationFailsTheWrite) {
    TempFolder dir;
    testing::writeFile(dir / "plain", "not a folder");
    // Opening fails because a path component is a regular file. The log path itself is not a
    // regular file, so nothing is rotated and the error comes back.
    RotatingFileWriter writer(dir / "plain/app.log", 10, 0);
    auto [n, err] = writer.Write("line\n");
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(err.ok());
}

// Only a regular file is rotated or counted toward the limit: a device or a pipe is written as
// it is, and is never renamed or replaced.
TEST(RotatingWriterTest, DevicesAndPipesAreAppendedToAsTheyAre) {
    struct Case {
        const char* what;
        std::function<std::string(const TempFolder&)> make;  // makes the log path
        fs::file_type type;                                  // what the path still is after
    };
    const Case cases[] = {
        // A node of the null device of our own: were the writer to rename it, the machine's
        // /dev/null would stay in place.
        {"a device",
         [](const TempFolder& dir) {
             if (::mknod((dir / "app.log").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
                 // An empty path skips this case in the loop below.
                 return std::string();  // only root makes devices
             }
             return dir / "app.log";
         },
         fs::file_type::character},
        {"a link to a device",
         [](const TempFolder& dir) {
             fs::create_symlink("/dev/null", dir / "app.log");
             return dir / "app.log";
         },
         fs::file_type::symlink},
        {"a pipe with a reader",
         [](const TempFolder& dir) {
             EXPECT_EQ(::mkfifo((dir / "app.log").c_str(), 0644), 0);
             return dir / "app.log";
         },
         fs::file_type::fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const std::string path = c.make(dir);
        if (path.empty()) continue;
        PipeReader reader(path);
        {
            // A backup count of 1 means any rotation would also start a clean-up; the single-name
            // check at the end shows that none happened.
            RotatingFileWriter writer(path, 10, 1);
            // Past the limit, and a single write larger than it.
            for (const std::string w :
                 {"12345", "67890", "abcdefgh", "a line of 24 characters\n"}) {
                auto [n, err] = writer.Write(w);
                EXPECT_TRUE(err.ok()) << err.Text();
                EXPECT_EQ(n, w.size());
            }
        }
        // symlink_status does not follow links, so the link case checks the link itself and not
        // /dev/null.
        EXPECT_EQ(fs::symlink_status(path).type(), c.type);
        if (c.type == fs::file_type::fifo) {
            EXPECT_EQ(reader.drain(), "1234567890abcdefgha line of 24 characters\n");
        }
        EXPECT_THAT(testing::folderNames(dir.path()), ElementsAre("app.log"));
    }
}

// A link at the log path stays a link and is written through, past the size limit; no backup is
// made beside it or beside its target.
TEST(RotatingWriterTest, ALinkIsWrittenThroughAndNeverRotated) {
    struct Case {
        const char* what;
        // The target starts with 14 bytes, already past the limit of 10, and is still appended to.
        bool targetExists;   // a regular file, already larger than the limit
        bool linkAtOpening;  // false: a regular file at the first write, a link put in its place
    };
    const Case cases[] = {
        {"a link to a regular file", true, true},
        {"a link to a missing file", false, true},
        {"a link put in place of the open file", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir, targetDir;
        const std::string path = dir / "app.log";
        const std::string target = targetDir / "out.txt";
        if (c.targetExists) testing::writeFile(target, "0123456789ABC|");
        if (c.linkAtOpening) fs::create_symlink(target, path);
        std::string expected = c.targetExists ? "0123456789ABC|" : "";
        {
            RotatingFileWriter writer(path, 10, 1);
            if (!c.linkAtOpening) {
                // "first|" goes into the regular file. Once that file is removed, its data is
                // gone, which is why expected leaves it out. The next write would pass the limit
                // (6 + 5 > 10), so it rotates. openNew finds the link and writes through it from
                // then on.
                EXPECT_TRUE(writer.Write("first|").second.ok());
                fs::remove(path);
                fs::create_symlink(target, path);
            }
            for (const std::string w : {"12345", "67890", "abcdefgh"}) {
                auto [n, err] = writer.Write(w);
                EXPECT_TRUE(err.ok()) << err.Text();
                EXPECT_EQ(n, w.size());
                expected += w;
            }
        }
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
        EXPECT_EQ(fs::read_symlink(path), target);
        EXPECT_EQ(testing::readFile(target), expected);
        EXPECT_THAT(testing::folderNames(dir.path()), ElementsAre("app.log"));
        EXPECT_THAT(testing::folderNames(targetDir.path()), ElementsAre("out.txt"));
    }
}

// Nothing waits on a pipe: without a reader it cannot be opened, and a full pipe refuses the
// line; either way the next line goes through once the pipe can take it.
TEST(RotatingWriterTest, APipeNeverBlocksAWrite) {
    TempFolder dir;
    const std::string path = dir / "app.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    RotatingFileWriter writer(path, 10, 1);
    // No reader is open, so opening the FIFO fails with ENXIO and the write returns 0.
    auto [n, err] = writer.Write("no reader\n");
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(err.Is(std::make_error_code(std::errc::no_such_device_or_address))) << err.Text();

    PipeReader reader(path);
    const std::string line(1000, 'x');
    int refused = 0;
    // Each 1000-byte line fits within PIPE_BUF, so a non-blocking write puts in the whole line or
    // fails. The loop stops at the first refusal; the cap of 1000 lines stops it if no write is
    // ever refused.
    for (int i = 0; i < 1000 && refused == 0; ++i) {
        if (!writer.Write(line).second.ok()) ++refused;
    }
    EXPECT_EQ(refused, 1) << "a full pipe refuses a line";
    const std::string held = reader.drain();
    EXPECT_EQ(held.size() % line.size(), 0u) << "only whole lines";
    // The refused write closed the file, since it is not regular. This write opens the pipe again,
    // finds the reader still there, and gets through.
    ASSERT_TRUE(writer.Write("after\n").second.ok());
    EXPECT_EQ(reader.drain(), "after\n");
    EXPECT_THAT(testing::folderNames(dir.path()), ElementsAre("app.log"));
}

// A reader that goes away breaks the pipe for that line only; the next reader gets the next.
TEST(RotatingWriterTest, APipeIsOpenedAnewAfterItsReaderLeft) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a pipe with no reader returns EPIPE instead of ending the
    // test process.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);  // as the program does
    TempFolder dir;
    const std::string path = dir / "app.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    RotatingFileWriter writer(path, 10, 1);
    {
        PipeReader first(path);
        ASSERT_TRUE(writer.Write("one\n").second.ok());
        EXPECT_EQ(first.drain(), "one\n");
    }
    // The first reader is closed. This line fails with EPIPE and the writer closes its file; the
    // next Write reopens the pipe for the second reader.
    EXPECT_TRUE(writer.Write("lost\n").second.Is(std::make_error_code(std::errc::broken_pipe)));
    PipeReader second(path);
    ASSERT_TRUE(writer.Write("two\n").second.ok());
    EXPECT_EQ(second.drain(), "two\n");
    ::sigaction(SIGPIPE, &old, nullptr);
}

// A folder is a file that cannot be opened: it is neither moved nor replaced.
TEST(RotatingWriterTest, AFolderFailsTheWriteAndStays) {
    TempFolder dir;
    fs::create_directory(dir.path() / "app.log");
    testing::writeFile(dir.path() / "app.log" / "inside", "kept");
    // The folder cannot be opened for appending, and fs::is_regular_file is false for it, so
    // openExistingOrNew returns the error without rotating. The loop shows that a second attempt
    // fails the same way.
    RotatingFileWriter writer(dir / "app.log", 10, 1);
    for (int i = 0; i < 2; ++i) {
        auto [n, err] = writer.Write("line\n");
        EXPECT_EQ(n, 0u);
        EXPECT_FALSE(err.ok());
    }
    EXPECT_THAT(testing::folderNames(dir.path()), ElementsAre("app.log"));
    EXPECT_EQ(testing::readFile(dir.path() / "app.log" / "inside"), "kept");
}

TEST(RotatingWriterTest, CloseClosesTheFileAndALaterWriteReopensIt) {
    TempFolder dir;
    RotatingFileWriter writer(dir / "app.log", 100, 0);
    ASSERT_TRUE(writer.Write("a").second.ok());
    EXPECT_TRUE(writer.Close().ok());
    // A second Close on a file that is already closed still reports no error.
    EXPECT_TRUE(writer.Close().ok());
    ASSERT_TRUE(writer.Write("b").second.ok());
    EXPECT_EQ(testing::readFile(dir / "app.log"), "ab");
}

TEST(RotatingWriterTest, SizeLimitZeroMeansOneHundredMegabytes) {
    TempFolder dir;
    // The constructor replaces any non-positive limit with 100 megabytes. Two writes of 1 MiB + 1
    // total about 2 MiB, well below it, so nothing rotates.
    RotatingFileWriter writer(dir / "app.log", 0, 0);
    const std::string big(Megabyte + 1, 'x');
    EXPECT_TRUE(writer.Write(big).second.ok());
    EXPECT_TRUE(writer.Write(big).second.ok());
    EXPECT_THAT(testing::folderNames(dir.path()), ElementsAre("app.log"));
}

// Six rotations make six backups; the clean-up keeps the newest `keep` (all of them for 0).
TEST(RotatingWriterTest, CleanUpKeepsTheNewestBackups) {
    struct Case {
        int maxBackups;
        int kept;
    };
    // Limit 4 and seven 4-byte writes: the first makes the file and each later one rotates, giving
    // six backups from readings 0 to 5. The newest kept are backupName(6 - kept) through
    // backupName(5). With a count of 0, requestCleanup returns early and all six stay.
    for (const Case c : {Case{5, 5}, Case{2, 2}, Case{0, 6}}) {
        SCOPED_TRACE(c.maxBackups);
        TempFolder dir;
        FakeClock clock;
        {
            RotatingFileWriter writer(dir / "app.log", 4, c.maxBackups, clock.clock());
            for (int i = 0; i < 7; ++i) ASSERT_TRUE(writer.Write("abcd").second.ok());
        }  // the destructor lets the last clean-up finish
        std::vector<std::string> expected{"app.log"};
        for (int k = 6 - c.kept; k < 6; ++k) expected.push_back(backupName(k));
        std::sort(expected.begin(), expected.end());
        EXPECT_THAT(testing::folderNames(dir.path()), ElementsAreArray(expected));
    }
}

// Backups are told by their names and ordered by the time in them, not by file age; other
// files stay.
TEST(RotatingWriterTest, CleanUpAfterTheFirstOpeningGoesByTheTimeInTheName) {
    TempFolder dir;
    const std::vector<std::string> others{
        "app-2000-13-01T00-00-00.000.log",  // no time
        "app-notes.log",
        "other-2000-01-01T00-00-00.000.log",
    };
    for (const std::string& name : others) testing::writeFile(dir / name, "");
    // A folder with a backup's name is skipped by the clean-up's regular-file check, so it stays
    // even though its time is the oldest.
    fs::create_directory(dir.path() / "app-2000-01-01T00-00-00.000.log");
    // Made newest first, so file age contradicts the names.
    for (int day = 7; day >= 1; --day) {
        testing::writeFile(dir / fmt::format("app-2020-01-0{}T00-00-00.000.log", day), "");
    }
    {
        // app.log is missing, so the first Write makes it and requests a clean-up. Seven 2020
        // backups against a count of 5 means the two oldest names, days 01 and 02, are removed;
        // the name with month 13 is not recognised as a backup.
        RotatingFileWriter writer(dir / "app.log", 100, 5);
        ASSERT_TRUE(writer.Write("line\n").second.ok());
    }
    std::vector<std::string> expected = others;
    expected.push_back("app-2000-01-01T00-00-00.000.log");
    for (int day = 3; day <= 7; ++day) {
        expected.push_back(fmt::format("app-2020-01-0{}T00-00-00.000.log", day));
    }
    expected.push_back("app.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(testing::folderNames(dir.path()), ElementsAreArray(expected));
}

TEST(RotatingWriterTest, ConcurrentWritesReachTheFilesWhole) {
    constexpr int Threads = 4;
    constexpr int Lines = 200;
    TempFolder dir;
    {
        RotatingFileWriter writer(dir / "app.log", 1000, 0);
        // Declared after the writer, so these threads are joined before the writer is destroyed.
        std::vector<std::jthread> writers;
        for (int t = 0; t < Threads; ++t) {
            writers.emplace_back([&writer, t] {
                for (int i = 0; i < Lines; ++i) {
                    // Each line is 27 bytes, so a file of at most 1000 bytes holds 37 lines (999
                    // bytes). With a backup count of 0, every file written stays in the folder to
                    // be counted.
                    writer.Write(fmt::format("thread {} line {:03} ........\n", t, i));
                }
            });
        }
    }
    int lines = 0;
    for (const std::string& name : testing::folderNames(dir.path())) {
        const std::string content = testing::readFile(dir.path() / name);
        EXPECT_LE(content.size(), 1000u) << name;
        std::istringstream in(content);
        for (std::string line; std::getline(in, line); ++lines) {
            int thread = -1, number = -1;
            std::sscanf(line.c_str(), "thread %d line %d", &thread, &number);
            // Rebuilding each line from the two parsed numbers and comparing it shows that no two
            // writes were interleaved.
            EXPECT_EQ(line, fmt::format("thread {} line {:03} ........", thread, number)) << name;
        }
    }
    // Write results are ignored, so this total is what shows that every line was written exactly
    // once across all the files.
    EXPECT_EQ(lines, Threads * Lines);
}

}  // namespace
}  // namespace bridge::core
