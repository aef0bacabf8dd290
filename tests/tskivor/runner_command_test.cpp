#include "runner_command.h"

#include <QFile>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "balloon_shape.h"
#include "job_queue.h"
#include "test_support.h"

using namespace tskivor;

namespace {

MainFields defaultFields() {
    const ProfileData p = ProfileData::defaults();
    MainFields f;
    f.author = QString::fromStdString(p.author);
    f.subject = QString::fromStdString(p.subject);
    f.separator = QString::fromStdString(p.separator);
    f.newsgroups = QString::fromStdString(p.newsgroups);
    f.reference = QString();
    f.filemask = QString::fromStdString(p.filemask);
    f.maxBandwidth = QStringLiteral("0");
    return f;
}

struct Built {
    std::optional<RunnerCommand> command;
    std::vector<Message> messages;
    int introFiles = 0;
};

Built build(const MainFields& f, const ProfileData& p = ProfileData::defaults(), const QString& intro = QString()) {
    Built b;
    b.command = buildRunnerCommand(f, p, intro, QStringLiteral("/pics/holiday"), b.messages, [&b](const QString&) {
        ++b.introFiles;
        return std::optional<QString>(QStringLiteral("/tmp/intro-%1").arg(b.introFiles));
    });
    return b;
}

}  // namespace

TEST(RunnerCommand, DefaultRecordAndOneDirectory) {
    const Built b = build(defaultFields(), ProfileData::defaults(), QStringLiteral("<< intro >>"));
    ASSERT_TRUE(b.command);
    EXPECT_TRUE(b.messages.empty());
    // The seven positional arguments (the reference empty), then the options
    // in order; the single backslash travels as one argument, undoubled.
    EXPECT_EQ(b.command->arguments,
              (QStringList{"Your Name <your.name@example.net>", "I forgot to set the subject", "/pics/holiday",
                           "alt.binaries.test,alt.binaries.test.yenc", "news.example.net", "", "*.*", "/fs=\\",
                           "/maxlines=2500", "/nfl", "/nzb=" + resumeNzbPath("/pics/holiday"), "/itf=/tmp/intro-1"}));
    EXPECT_FALSE(b.command->password);
}

TEST(RunnerCommand, TrimmingAndEveryOption) {
    MainFields f = defaultFields();
    f.author = QStringLiteral("  Me <me@example.org>\t");
    f.subject = QStringLiteral(" Oaks $F ");
    f.newsgroups = QStringLiteral(" alt.binaries.test ");
    f.reference = QStringLiteral("  <ref@x>  ");
    f.filemask = QStringLiteral(" *.jpg ");
    f.maxBandwidth = QStringLiteral(" 64 ");
    f.separator = QStringLiteral(" - ");
    f.formattedSubject = true;
    ProfileData p = ProfileData::defaults();
    p.uuencodeFirstOnly = true;
    p.useUuencoding = true;
    p.nonFolderLikeSubject = false;
    p.contactSheets = true;
    p.authorLogo = "/logo.png";
    p.backgroundImage = "/bg \"x\".jpg";
    p.useAuthentication = true;
    p.userName = "joe user";
    p.password = "p w\"d";
    p.port = 563;
    p.setUseTls(true);
    p.setConnections(8);
    p.setCheckPosts(true);
    p.setPar2({true, 10, 4, true, 500, 4096});
    const Built b = build(f, p);
    ASSERT_TRUE(b.command);
    EXPECT_EQ(b.command->arguments,
              (QStringList{"Me <me@example.org>", "Oaks $F", "/pics/holiday", "alt.binaries.test",
                           "news.example.net", "<ref@x>", "*.jpg", "/uutease", "/maxbw=64", "/fs= - ",
                           "/sf= Oaks $F ", "/maxlines=2500", "/uuencode", "/ics", "/al=/logo.png",
                           "/bi=/bg \"x\".jpg", "/fc=000000", "/bc=FFFFFF", "/u=joe user", "/port=563", "/ssl", "/conn=8", "/check", "/par2=10", "/par2files=4", "/par2equal",
                           "/par2blocks=500", "/par2blocksize=4096", "/nzb=" + resumeNzbPath("/pics/holiday")}));
    // The password never appears among the arguments.
    EXPECT_EQ(b.command->password, QStringLiteral("p w\"d"));
    EXPECT_EQ(b.introFiles, 0) << "no intro text, no file";

    f.scramble = true;
    f.maxBandwidth = QStringLiteral("0");
    f.separator.clear();
    p.contactSheets = false;
    p.setConnections(1);
    p.setCheckPosts(false);
    p.setPar2({});
    p.setResume(true);
    const Built s = build(f, p);
    EXPECT_EQ(s.command->arguments.last(), QStringLiteral("/resume"));
    EXPECT_EQ(s.command->nzbPath, resumeNzbPath("/pics/holiday"));
    EXPECT_EQ(s.command->arguments[s.command->arguments.size() - 2], "/nzb=" + resumeNzbPath("/pics/holiday"));
    EXPECT_FALSE(resumeNzbPath("/pics/holiday").startsWith("/pics/")) << "never among the pictures";
    ASSERT_TRUE(s.command);
    EXPECT_EQ(s.command->arguments[0], "/scramble");
    for (const QString& a : s.command->arguments) {
        EXPECT_FALSE(a.startsWith("/maxbw=") || a.startsWith("/fs=") || a.startsWith("/fc=") || a.startsWith("/al=") ||
                     a.startsWith("/conn=") || a == "/check")
            << a.toStdString();
    }
}

TEST(RunnerCommand, BackupProxyPrivacyAndTheProfilesNzbFile) {
    ProfileData p = ProfileData::defaults();
    p.extras.backupServer = "backup.example.net:563";
    p.extras.backupUser = "ann";
    p.extras.backupPassword = "b pw";
    p.extras.backupTls = true;
    p.extras.proxy = "socks5://u:secret@proxy:1080";
    p.extras.privatePosting = true;
    p.extras.nzbTitle = "Oaks";
    p.extras.nzbCategory = "Pictures";
    p.extras.nzbPath = "/home/joe/oaks.nzb";
    p.extras.archive = true;
    p.extras.archivePassword = "arch secret";
    p.extras.volumeMiB = 20;
    p.extras.checkServer = "check.example.net";
    p.extras.checkDelay = 0;
    p.extras.domain = "pix.example.net";
    p.extras.nzbTags = "oaks, autumn,,";
    p.extras.afterCommand = "./upload.sh";
    const Built b = build(defaultFields(), p);
    ASSERT_TRUE(b.command);
    const QStringList& a = b.command->arguments;
    const auto from = a.indexOf("/backup=backup.example.net:563");
    ASSERT_GE(from, 0);
    EXPECT_EQ(a.mid(from, 15), (QStringList{"/backup=backup.example.net:563", "/backupuser=ann", "/backupssl",
                                            "/obfuscate", "/nzbtitle=Oaks", "/nzbcategory=Pictures",
                                            "/checkserver=check.example.net", "/checkdelay=0", "/domain=pix.example.net",
                                            "/nzbtag=oaks", "/nzbtag=autumn", "/after=./upload.sh", "/archive",
                                            "/volume=20", "/nzb=/home/joe/oaks.nzb"}));
    // Secrets travel in the environment only.
    EXPECT_EQ(b.command->backupPassword, QStringLiteral("b pw"));
    EXPECT_EQ(b.command->proxy, QStringLiteral("socks5://u:secret@proxy:1080"));
    for (const QString& arg : a) EXPECT_FALSE(arg.contains("secret") || arg.contains("b pw")) << arg.toStdString();
    EXPECT_EQ(runnerEnvironment(*b.command).value("TSKIVO_ARCHIVE_PASSWORD"), QStringLiteral("arch secret"));
    const QProcessEnvironment env = runnerEnvironment(*b.command);
    EXPECT_EQ(env.value("TSKIVO_PROXY"), *b.command->proxy);
    EXPECT_EQ(env.value("TSKIVO_BACKUP_PASSWORD"), QStringLiteral("b pw"));
    EXPECT_FALSE(env.contains("TSKIVO_PASSWORD"));
}

TEST(RunnerCommand, AuthorChecksInOrder) {
    struct Case {
        const char* author;
        int check;
    } cases[] = {
        {"Joe <joe@example.net>", 0},
        {"Joe_B-2.x <joe@mail.example.net>", 0},
        {"Jöe <joe@example.net>", 1},
        {"Joe (x) <joe@example.net>", 1},
        {"", 2},
        {"Joe joe@example.net", 2},
        {"Joe <joe@example.net", 2},
        {"Joe >joe@example.net<", 3},
        {"Joe <joe.example.net>", 4},
        {"Joe <joe> @example.net", 5},  // check 5 before check 6
        {"Joe@ <joe.example.net>", 5},
        {"Joe <joe@example.net> x", 6},
        {"Joe <joe @example.net>", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(checkAuthor(QString::fromUtf8(c.author)), c.check) << c.author;
    EXPECT_EQ(authorMessage(5), QStringLiteral("@ must be plave inside the < > of the declaration of author"));

    MainFields f = defaultFields();
    f.author = QString();
    f.scramble = true;  // checked even when scrambling
    const Built b = build(f);
    EXPECT_FALSE(b.command);
    ASSERT_EQ(b.messages.size(), 1u);
    EXPECT_EQ(b.messages[0].text, QStringLiteral("< and > is required in declaration of author"));
    EXPECT_EQ(b.messages[0].caption, QStringLiteral("Author error"));
    EXPECT_EQ(b.messages[0].owner, Message::Owner::AuthorField);
}

TEST(RunnerCommand, ReferenceAndFilemaskRules) {
    MainFields f = defaultFields();
    f.reference = QStringLiteral("ref@x");
    Built b = build(f);
    ASSERT_TRUE(b.command);
    EXPECT_EQ(b.command->arguments[5], QString());
    ASSERT_EQ(b.messages.size(), 1u);
    EXPECT_EQ(b.messages[0].caption, QStringLiteral("Reference error"));

    // Half-bracketed references are refused as well.
    for (const char* half : {"<abc", "abc>", "<", ">"}) {
        f.reference = QString::fromLatin1(half);
        b = build(f);
        ASSERT_TRUE(b.command) << half;
        EXPECT_EQ(b.command->arguments[5], QString()) << half;
        EXPECT_EQ(b.messages.size(), 1u) << half;
    }
    f.reference = QStringLiteral("<abc@x>");
    b = build(f);
    EXPECT_EQ(b.command->arguments[5], QStringLiteral("<abc@x>"));
    EXPECT_TRUE(b.messages.empty());
    f.reference = QStringLiteral("ref@x");

    f.filemask = QStringLiteral("photo.jpg");
    b = build(f);
    EXPECT_FALSE(b.command);
    ASSERT_EQ(b.messages.size(), 2u) << "the reference message, then the filemask one";
    EXPECT_EQ(b.messages[1].text, QStringLiteral("Your filemask is not accepted. Use a combination of * and/or ?. "
                                                 "Your wish to post will be ignored."));
    EXPECT_EQ(b.messages[1].caption, QStringLiteral("Filemask error"));
    f.filemask = QStringLiteral("photo?.jpg");
    EXPECT_TRUE(build(f).command);
}

TEST(RunnerCommand, TrimBlanksAndNumbers) {
    EXPECT_EQ(trimBlanks(QStringLiteral(" \t\r\n a b \x01")), QStringLiteral("a b"));
    EXPECT_EQ(trimBlanks(QStringLiteral("   ")), QString());
    EXPECT_EQ(trimBlanks(QStringLiteral("é ")), QStringLiteral("é")) << "characters beyond ASCII are kept";
    EXPECT_EQ(leadingNumber(QStringLiteral("64kb")), 64);
    EXPECT_EQ(leadingNumber(QString()), 0);
    EXPECT_EQ(leadingNumber(QStringLiteral("x5")), 0);
}

TEST(RunnerCommand, IntroTextGoesToAFreshPrivateFileEachTime) {
    const auto a = makeIntroTempFile(QStringLiteral("line one\nline two"));
    const auto b = makeIntroTempFile(QStringLiteral("line one\nline two"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(testing_support::readFile(a->toStdString()), "line one\r\nline two");
    struct stat st{};
    ASSERT_EQ(stat(a->toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::remove(a->toLocal8Bit().constData());
    std::remove(b->toLocal8Bit().constData());
}

TEST(BalloonShape, SizePointerAndPlacement) {
    const BalloonShape s = balloonShape(QSize(100, 40), QSize());
    EXPECT_EQ(s.width, 124);
    EXPECT_EQ(s.bodyHeight, 60);
    EXPECT_EQ(s.window, QSize(124, 85));
    EXPECT_EQ(s.pointer, QPolygon({QPoint(112, 50), QPoint(112, 75), QPoint(87, 50)}));
    EXPECT_EQ(s.textOrigin, QPoint(12, 10));
    // The pointer's tip lands on the anchor.
    const QPoint anchor(500, 400);
    EXPECT_EQ(balloonTopLeft(s, anchor) + s.pointer[1], anchor);

    const BalloonShape i = balloonShape(QSize(100, 40), QSize(16, 16));
    EXPECT_EQ(i.width - s.width, 21);
    EXPECT_EQ(i.textOrigin.x(), 33);
    EXPECT_EQ(i.iconOrigin, QPoint(12, 10));
    EXPECT_EQ(balloonShape(QSize(10, 2), QSize(32, 40)).bodyHeight, 40) << "at least as high as the icon";
    EXPECT_EQ(balloonIconSize(QPoint(8, 8)), QSize(16, 16));
    EXPECT_EQ(balloonIconSize(QPoint(200, 0)), QSize(144, 0)) << "kept to eight bits";
}

// What the jobs list makes of the runner's events: a retry's wait and its
// reason in words, the whole log, the wait gone once bytes flow.
TEST(JobEvents, RetriesShowTheirWaitAndEveryLineIsKept) {
    Job job;
    JobQueue::event(job, R"({"type":"retry","file":0,"name":"a.jpg","part":1,"message":"Unable to create IP socket (h:119: connect: Connection refused): h:119 refused the connection; check the server name and the port (/port=).","wait_seconds":52})");
    EXPECT_EQ(job.waiting, QStringLiteral("retrying in 52 s: h:119 refused the connection; check the server name and the port (/port=)."));
    JobQueue::event(job, R"({"type":"progress","bytes_done":0,"bytes_total":10})");
    EXPECT_FALSE(job.waiting.isEmpty()) << "nothing moved yet";
    JobQueue::event(job, R"({"type":"progress","bytes_done":5,"bytes_total":10})");
    EXPECT_TRUE(job.waiting.isEmpty());
    JobQueue::event(job, R"({"type":"finished","status":0,"meaning":"everything was posted"})");
    EXPECT_EQ(job.log.size(), 3);
    EXPECT_TRUE(job.log[0].startsWith(QStringLiteral("Unable to create IP socket")));
    EXPECT_EQ(job.log.last(), QStringLiteral("Status 0: everything was posted"));
    EXPECT_EQ(errorGist(QStringLiteral("Too many retries")), QStringLiteral("Too many retries"));
}

TEST(RunnerCommand, EachSubfolderAReleaseWithItsNzbFilesInAFolder) {
    ProfileData p = ProfileData::defaults();
    p.extras.eachRelease = true;
    p.extras.nzbPath = "/home/joe/nzb/oaks.nzb";
    Built b = build(defaultFields(), p);
    ASSERT_TRUE(b.command);
    EXPECT_TRUE(b.command->arguments.contains(QStringLiteral("/each")));
    EXPECT_TRUE(b.command->arguments.contains(QStringLiteral("/nzbdir=/home/joe/nzb/")));
    for (const QString& a : b.command->arguments) EXPECT_FALSE(a.startsWith(QStringLiteral("/nzb="))) << "the runner refuses both";
    // Retry takes the job's NZB path back: still the same folder.
    p.extras.nzbPath = b.command->nzbPath.toStdString();
    EXPECT_EQ(build(defaultFields(), p).command->nzbPath, QStringLiteral("/home/joe/nzb/"));
    p.extras.nzbPath.clear();
    EXPECT_EQ(build(defaultFields(), p).command->nzbPath, resumeNzbPath(QStringLiteral("/pics/holiday")).chopped(4) + "/");
}

TEST(RunnerCommand, OnlyWrittenIntroTextIsPosted) {
    for (const char* none : {"", "   \n", "<< Place your post introduction text here >>"})
        EXPECT_FALSE(introWritten(QString::fromUtf8(none))) << none;
    EXPECT_TRUE(introWritten(QStringLiteral("Oaks in autumn.")));
}

// The jobs list across a restart: rows, results and logs come back; a job
// that had not finished comes back cancelled, for Retry to resume.
TEST(JobEvents, TheListIsKeptAcrossRestarts) {
    const testing_support::TempDir dir(false);
    const QString path = QString::fromStdString(dir / "jobs.json");
    {
        JobQueue q(QStringLiteral("/nonexistent/tskivo"));
        Job done;
        done.directory = QStringLiteral("/pics/a");
        done.state = Job::State::Done;
        done.articles = 12;
        done.command.arguments = {QStringLiteral("Me <me@x.org>"), QStringLiteral("/nzb=/n/a.nzb")};
        done.command.nzbPath = QStringLiteral("/n/a.nzb");
        done.log = {QStringLiteral("Status 0: everything was posted")};
        Job posting = done;
        posting.directory = QStringLiteral("/pics/b");
        posting.state = Job::State::Posting;
        q.showRow(done);
        q.showRow(posting);
        ASSERT_TRUE(q.save(path));
    }
    JobQueue back(QStringLiteral("/nonexistent/tskivo"));
    back.load(path);
    ASSERT_EQ(back.jobs().size(), 2u);
    EXPECT_EQ(back.jobs()[0].state, Job::State::Done);
    EXPECT_EQ(back.jobs()[0].articles, 12u);
    EXPECT_EQ(back.jobs()[0].command.nzbPath, QStringLiteral("/n/a.nzb"));
    EXPECT_EQ(back.jobs()[0].log, QStringList{QStringLiteral("Status 0: everything was posted")});
    EXPECT_EQ(back.jobs()[1].state, Job::State::Cancelled);
    EXPECT_EQ(back.running(), 0) << "nothing starts by itself";
    EXPECT_EQ(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions{});
}
