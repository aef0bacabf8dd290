// Backup servers, a check server, a SOCKS5 proxy, private postings and the
// NZB's head, against scripted servers.
#include <map>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_nntp_server.h"
#include "post/nzb.h"
#include "posting_run.h"
#include "socks_proxy.h"
#include "post/message_id.h"
#include "job/settings.h"

using testing::HasSubstr;
using testing_support::ConcurrentNntpServer;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::ReceivedArticle;
using testing_support::ScriptedNntpServer;
using testing_support::Socks5Proxy;
using testing_support::writeFile;

namespace {

struct ServersRun : testing_support::PostingRunOn<ConcurrentNntpServer> {
    ServersRun()
        : PostingRunOn({"-from", "Me <me@example.org>", "-subject", "Trip", "-newsgroups", "alt.test", "-lines", "2",
                        "-o", "out.nzb"}) {
        // Three files of three parts each.
        for (int i = 0; i < 3; ++i) writeFile("f" + std::to_string(i) + ".bin", randomBytes(700, i + 1));
    }
    // The message of a job that must fail.
    std::string failure(const std::vector<std::string>& extra) {
        std::string message;
        runAgain(extra, &message);
        return message;
    }
    // Message-ID (no brackets) -> "file part" of every segment the NZB lists.
    std::map<std::string, std::string> listed() {
        std::map<std::string, std::string> out;
        const std::string text = readFile("out.nzb");
        for (std::size_t at = text.find("<file "); at != std::string::npos; at = text.find("<file ", at + 1)) {
            pelmor::NzbFile f;
            EXPECT_TRUE(pelmor::parseFileElement(text.substr(at, text.find("</file>", at) + 7 - at), f));
            for (const auto& s : f.segments) out[s.messageId] = f.name + " " + std::to_string(s.number);
        }
        return out;
    }
};

std::string partKey(const ReceivedArticle& a) {
    std::smatch m;
    const std::string body = a.body();
    std::regex_search(body, m, std::regex("=ybegin part=([0-9]+) .* name=([^\r]*)\r\n"));
    return m[2].str() + " " + m[1].str();
}

std::string idOf(const ReceivedArticle& a) {
    const std::string id = a.header("Message-ID");
    return id.substr(1, id.size() - 2);
}

// RFC 5536: "<" dot-atom-text "@" dot-atom-text ">", nothing else.
bool validMessageId(const std::string& id) {
    static const std::string atom = "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+";
    static const std::regex re("<" + atom + "(\\." + atom + ")*@" + atom + "(\\." + atom + ")*>");
    return std::regex_match(id, re);
}

}  // namespace

TEST(Servers, TheBackupTakesWhatTheMainServerWillNotEachArticleOnce) {
    // Turned away at every connection; then a server that takes two
    // articles and fails every POST after them.
    for (const bool refusing : {true, false}) {
        for (const char* connections : {"1", "3"}) {
            ServersRun h;
            ConcurrentNntpServer backup;
            if (refusing) {
                h.server.script->greeting = "502 too many connections";
            } else {
                h.server.script->postReplies = {"340 send article", "340 send article"};
                h.server.script->postReplies.resize(200, "440 posting failed");
            }
            const std::string where = std::string(refusing ? "refusing" : "failing") + " x" + connections;
            const std::string log = h.runAgain({"-connections", connections, "-backup",
                                                "127.0.0.1:" + std::to_string(backup.port()), "f0.bin", "f1.bin",
                                                "f2.bin"});
            const auto onMain = h.server.server().acceptedArticles();
            const auto onBackup = backup.server().acceptedArticles();
            EXPECT_EQ(onMain.size(), refusing ? 0u : 2u) << where;
            EXPECT_EQ(onMain.size() + onBackup.size(), 9u) << where << "\n" << log;
            std::map<std::string, std::string> posted;  // id -> file part
            std::set<std::string> parts;
            for (const auto* list : {&onMain, &onBackup})
                for (const auto& a : *list) {
                    posted[idOf(a)] = partKey(a);
                    EXPECT_TRUE(parts.insert(partKey(a)).second) << where << ": twice " << partKey(a);
                }
            EXPECT_EQ(h.listed(), posted) << where << ": the NZB lists what the servers took";
            EXPECT_THAT(log, HasSubstr("The backup 127.0.0.1:" + std::to_string(backup.port()) + " took " +
                                       std::to_string(onBackup.size()) + " articles."))
                << where;
        }
    }
}

// After a fail-over the check asks where each article went: the main
// server, which turned every connection away, never had them.
TEST(Servers, TheCheckAsksTheServerThatTookTheArticle) {
    ServersRun h;
    ConcurrentNntpServer backup;
    h.server.script->greeting = "502 too many connections";
    h.run({"-check", "-checkdelay", "0", "-backup", "127.0.0.1:" + std::to_string(backup.port()), "-backupuser", "ann",
           "-backuppass", "s3cret", "f0.bin"});
    std::size_t stats = 0;
    for (const auto& line : backup.server().transcript()) stats += line.rfind("STAT <", 0) == 0;
    // The backup's own log-in, user and password each in its place.
    const auto said = backup.server().transcript();
    EXPECT_THAT(said, testing::Contains("AUTHINFO USER ann"));
    EXPECT_THAT(said, testing::Contains("AUTHINFO PASS s3cret"));
    EXPECT_EQ(stats, 3u);
    EXPECT_EQ(backup.server().acceptedArticles().size(), 3u) << "none posted again";
    EXPECT_THAT(h.log.str(), HasSubstr("Post check: 3 articles checked, 0 missing, 0 posted again."));
}

// A passing refusal sends an article to a backup that cannot be reached:
// it comes back to the main server, which takes it, and the job succeeds.
TEST(Servers, AnArticleTheBackupCannotTakeGoesBackToTheMainServer) {
    ServersRun h;
    int closedPort = 0;
    ::close(testing_support::listenOnLoopback(1, closedPort));
    h.server.script->articleReplies = {"441 try later", "441 try later"};
    const std::string log =
        h.runAgain({"-backup", "127.0.0.1:" + std::to_string(closedPort), "f0.bin", "f1.bin", "f2.bin"});
    EXPECT_EQ(h.server.server().acceptedArticles().size(), 9u) << log;
    EXPECT_THAT(log, HasSubstr("The backup 127.0.0.1:" + std::to_string(closedPort) + " cannot be used now; back to"));
}

TEST(Servers, TheCheckServerAsksAndTheMainServerGetsWhatIsPostedAgain) {
    ServersRun h;
    ScriptedNntpServer checker;
    std::string lost;
    checker.script->statReply = [&](const std::string& id) {
        if (lost.empty()) lost = id;  // the first article asked for did not arrive there
        return id == lost ? std::string("430 no such article") : "223 0 " + id;
    };
    h.run({"-check", "-checkdelay", "0", "-checkserver", "127.0.0.1:" + std::to_string(checker.port()), "f0.bin",
           "f1.bin", "f2.bin"});
    std::size_t stats = 0;
    for (const auto& line : checker.server().transcript()) stats += line.rfind("STAT <", 0) == 0;
    for (const auto& line : h.server.server().transcript())
        EXPECT_NE(line.rfind("STAT", 0), 0u) << "the main server is not asked";
    EXPECT_EQ(stats, 13u) << "nine articles, the lost one four times before it is posted again, its copy once";
    EXPECT_TRUE(checker.server().articles().empty());
    EXPECT_EQ(h.server.server().acceptedArticles().size(), 10u) << "posted again on the main server";
}

TEST(Servers, EveryConnectionGoesThroughTheProxyAndMessageIdsNeverNameTheServer) {
    // The proxy is asked for the name as given (it resolves names); the
    // forms of the request are the SOCKS5 tests' business.
    {
        const std::string host = "news.example.com";
        ServersRun h;
        Socks5Proxy proxy(h.server.port(), std::pair<std::string, std::string>{"joe", "s3cret"});
        h.run({"-hostname", host, "-connections", "2", "-check", "-checkdelay", "0", "-proxy",
               proxy.url("joe", "s3cret"), "f0.bin", "f1.bin", "f2.bin"});
        EXPECT_EQ(proxy.connected(), h.server.server().connections());
        EXPECT_GE(proxy.connected(), 3) << "two posting connections and the check's";
        for (const auto& asked : proxy.asked()) EXPECT_EQ(asked, host + ":" + std::to_string(h.server.port()));
        for (const auto& a : h.server.server().acceptedArticles()) {
            const std::string id = a.header("Message-ID");
            EXPECT_TRUE(validMessageId(id)) << id;
            EXPECT_THAT(id, testing::EndsWith("@tarvel-skivor.example.org>"));
        }
    }
    // The domain the user sets.
    ServersRun own;
    own.run({"-domain", "pix.example.net", "f0.bin"});
    for (const auto& a : own.server.server().acceptedArticles())
        EXPECT_THAT(a.header("Message-ID"), testing::EndsWith("@pix.example.net>"));
    // A proxy that will not connect: a clear error that names it.
    ServersRun h;
    Socks5Proxy refusing(h.server.port(), std::nullopt, true);
    EXPECT_THAT(h.failure({"-proxy", refusing.url(), "f0.bin"}),
                HasSubstr("the SOCKS5 proxy 127.0.0.1:" + std::to_string(refusing.port()) + " could not reach 127.0.0.1:" +
                          std::to_string(h.server.port()) + " (connection not allowed by its rules)"));
    EXPECT_EQ(h.server.server().connections(), 0);
}

// Proxy URLs: the scheme in any case; a malformed one is refused without
// ever showing the password it holds.
TEST(Servers, ProxyUrlsAreReadAndNeverShowTheirPassword) {
    const struct {
        const char* url;
        const char* host;  // nullptr: refused
    } cases[] = {{"socks5://joe:pw@proxy:1081", "proxy"}, {"SOCKS5://joe:pw@Proxy:1081/", "Proxy"},
                 {"socks4://joe:s3cret@proxy:1080", nullptr}, {"socks5://joe:s3cret@", nullptr},
                 {"http://joe:s3cret@proxy:1080", nullptr}};
    for (const auto& c : cases) {
        pelmor::ProxySettings p;
        std::string error;
        EXPECT_EQ(pelmor::parseProxy(c.url, p, error), c.host != nullptr) << c.url;
        if (c.host) {
            EXPECT_EQ(p.host, c.host);
            EXPECT_EQ(p.port, 1081);
            EXPECT_EQ(p.login->password, "pw");
        } else {
            EXPECT_THAT(error, testing::Not(HasSubstr("s3cret"))) << c.url;
            EXPECT_THAT(error, HasSubstr("***@")) << c.url;
        }
    }
}

TEST(Servers, APrivatePostingShowsNoRealNameOnTheWireAndKeepsThemInTheNzb) {
    ServersRun h;
    writeFile("Holiday in Rome 001.jpg", randomBytes(900, 9));
    h.run({"-obfuscate", "-folder", "Secret Trip", "-par2", "10", "-par2name", "Secret Trip", "f0.bin",
           "Holiday in Rome 001.jpg"});
    const auto articles = h.server.server().acceptedArticles();
    std::set<std::string> senders, subjects;
    for (const auto& a : articles) {
        // The headers and the yEnc lines: the rest is the files' bytes.
        std::string words = a.text().substr(0, a.text().find("\r\n\r\n"));
        for (const std::string& line : {a.body().substr(0, a.body().find("\r\n")),
                                        a.body().substr(a.body().rfind("=yend"))})
            words += "\n" + line;
        for (const char* real : {"f0.bin", "Holiday", "Rome", "Secret", "Trip", "me@example.org", "par2", "Tarvel",
                                 "Skivor", "pelmor", "X-Newsposter"})
            EXPECT_EQ(words.find(real), std::string::npos) << real << " in\n" << words;
        EXPECT_TRUE(validMessageId(a.header("Message-ID")));
        EXPECT_THAT(a.header("Message-ID"), testing::Not(HasSubstr("tarvel-skivor")));
        senders.insert(a.header("From"));
        subjects.insert(a.header("Subject").substr(0, a.header("Subject").rfind('(')));
    }
    EXPECT_GT(articles.size(), 4u);
    EXPECT_GE(senders.size(), 3u) << "a sender a file";
    EXPECT_EQ(senders.size(), subjects.size()) << "the parts of a file share a subject";
    // The NZB has the real names (and the recovery set them too).
    const std::string nzb = readFile("out.nzb");
    EXPECT_THAT(nzb, HasSubstr("Holiday in Rome 001.jpg"));
    EXPECT_THAT(nzb, HasSubstr("f0.bin"));
    EXPECT_THAT(nzb, HasSubstr("Secret Trip"));
    EXPECT_EQ(h.listed().size(), articles.size());
    // Names of letters and digits, of several lengths (one fixed shape would
    // mark private postings).
    std::set<std::size_t> lengths;
    for (int i = 0; i < 40; ++i) {
        const std::string name = pelmor::makeWireName();
        EXPECT_TRUE(name.size() >= 10 && name.size() <= 30) << name;
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos) << name;
        lengths.insert(name.size());
    }
    EXPECT_GE(lengths.size(), 5u);
}

// A copy the check posts again of a private posting goes out as privately
// as the first: the same random subject and name, never the real ones.
TEST(Servers, APrivateCopyPostedAgainStaysPrivate) {
    ServersRun h;
    std::string lost;
    h.server.script->statReply = [&](const std::string& id) {
        if (lost.empty()) lost = id;
        return id == lost ? std::string("430 no such article") : "223 0 " + id;
    };
    h.run({"-obfuscate", "-check", "-checkdelay", "0", "-checkasks", "1", "f0.bin"});
    const auto articles = h.server.server().acceptedArticles();
    ASSERT_EQ(articles.size(), 4u);
    const auto& again = articles.back();
    EXPECT_THAT(again.text(), testing::Not(HasSubstr("f0.bin")));
    EXPECT_THAT(again.text(), testing::Not(HasSubstr("X-Newsposter")));
    const auto stem = [](const std::string& s) { return s.substr(0, s.rfind('(')); };
    EXPECT_EQ(stem(again.header("Subject")), stem(articles[0].header("Subject")));
}

// A private posting stopped half way is finished privately: under the
// names and senders its first parts had, and never in the open.
TEST(Servers, AResumedPrivatePostingStaysPrivate) {
    ServersRun h;
    h.run({"-obfuscate", "f0.bin:1-2"});
    const auto first = h.server.server().acceptedArticles();
    ASSERT_EQ(first.size(), 2u);
    std::string refused;
    h.runAgain({"-resume", "f0.bin"}, &refused);
    EXPECT_THAT(refused, HasSubstr("as posted privately; add /obfuscate to finish it the same way."));
    h.runAgain({"-obfuscate", "-resume", "f0.bin"});
    const auto all = h.server.server().acceptedArticles();
    ASSERT_GT(all.size(), 2u);
    const auto stem = [](const std::string& subject) { return subject.substr(0, subject.rfind('(')); };
    for (const auto& a : all) {
        EXPECT_EQ(a.header("From"), first[0].header("From"));
        EXPECT_EQ(stem(a.header("Subject")), stem(first[0].header("Subject")));
    }
}

TEST(Servers, NzbDetailsAreWrittenOnceAndKeptWhenTheNzbIsWrittenAgain) {
    ServersRun h;
    h.run({"-nzbtitle", "Trip & more", "-nzbpassword", "pw", "-nzbcategory", "Pictures", "-nzbtag", "rome",
           "-nzbtag", "2026", "f0.bin"});
    h.runAgain({"-nzbtitle", "Trip & more", "-nzbtag", "rome", "f1.bin"});
    const std::string nzb = readFile("out.nzb");
    for (const char* meta : {"<meta type=\"title\">Trip &amp; more</meta>", "<meta type=\"password\">pw</meta>",
                             "<meta type=\"category\">Pictures</meta>", "<meta type=\"tag\">rome</meta>",
                             "<meta type=\"tag\">2026</meta>"}) {
        const auto at = nzb.find(meta);
        EXPECT_NE(at, std::string::npos) << meta << "\n" << nzb;
        EXPECT_EQ(nzb.find(meta, at + 1), std::string::npos) << "once: " << meta;
        EXPECT_LT(at, nzb.find("</head>"));
    }
    EXPECT_EQ(h.listed().size(), 6u);
}
