// The update client's readers and rules: version order, minisign files (also those the
// minisign program writes), the manifest and its platform keys, the endpoint placeholders,
// and the private writing of a package and the start of its installer.
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config/description.h"
#include "fakes/update_host.h"
#include "framework/minisign.h"
#include "framework/semver.h"
#include "framework/update_install.h"
#include "framework/update_manifest.h"
#include "framework/updater.h"
#include "update/signing.h"
#include "update/update.h"

namespace fs = std::filesystem;
using namespace updatetest;

namespace {

using wl::test_support::read_file;

// The span points into the string's own storage and owns nothing, so the string has to outlive it.
// A literal passed here becomes a temporary that lasts until the end of the full expression: long
// enough for a call such as verify(..., bytes("the packagE")), too short for a span kept in a
// variable.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The rows fix numeric order where text order would differ (0.9.99 before 0.10.0, beta.2 before
// beta.11). They also fix one rule that goes beyond Semantic Versioning, which ignores build
// metadata for precedence: here 1.0.0 < 1.0.0+1 < 1.0.0+2, with +9 before +10 and numbers before
// letters.
TEST(SemVer, OrdersAsSemanticVersions) {
    // Each row: a < b.
    const std::pair<const char*, const char*> less[] = {
        {"0.10.7", "0.10.8"}, {"0.10.7", "0.11.0"}, {"0.9.99", "0.10.0"}, {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"}, {"1.0.0", "1.0.0+1"}, {"1.0.0+1", "1.0.0+2"}, {"1.0.0+9", "1.0.0+10"},
        {"1.0.0+2", "1.0.0+a"}, {"1.0.0-1", "1.0.0-a"}, {"2.0.0", "10.0.0"},
    };
    for (auto [a, b] : less) {
        auto x = fw::parse_semver(a), y = fw::parse_semver(b);
        // Both must have parsed before they are dereferenced below; the message names the pair, as
        // the loop gives no other hint which row failed.
        ASSERT_TRUE(x && y) << a << " " << b;
        EXPECT_TRUE(fw::compare_semver(*x, *y) < 0) << a << " < " << b;
        // The swapped call catches a comparison that answers "less" whatever it is given.
        EXPECT_TRUE(fw::compare_semver(*y, *x) > 0) << b << " > " << a;
    }
    EXPECT_TRUE(fw::compare_semver(*fw::parse_semver("0.10.7"), *fw::parse_semver("0.10.7")) == 0);
}

// Parsing is strict about the whole text: a leading "v", a space at either end, a fourth number or
// an empty identifier is enough to refuse it. The last entry has twenty digits, more than 64 bits
// hold, and has to be refused instead of wrapping round to some smaller number.
TEST(SemVer, RefusesWhatIsNotAVersion) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-",
                            "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.-2.3", "99999999999999999999.0.0"})
        EXPECT_FALSE(fw::parse_semver(bad)) << bad;
    // Leading zeros are refused in the numbers and in a numeric pre-release part ("1.2.3-01"
    // above) but allowed in build metadata, so "007" is kept as written. The two parts come back
    // without their "-" and "+".
    auto v = fw::parse_semver("1.2.3-rc.1+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pre, "rc.1");
    EXPECT_EQ(v->build, "build.007");
}

TEST(Minisign, VerifiesAndRefusesEachKindOfMismatch) {
    auto key = make_key();
    auto other = make_key();
    const std::string data = "the package";
    auto pk = fw::minisign::read_public_key(public_key_file(key));
    ASSERT_TRUE(pk) << pk.error();
    auto good = fw::minisign::read_signature(signature_file(key, data));
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(fw::minisign::verify(*pk, *good, bytes(data)));

    EXPECT_EQ(fw::minisign::verify(*pk, *good, bytes("the packagE")).error(), "the signature does not match the data");
    // Another key with the same id: the signature itself fails.
    auto forged = other;
    forged.id = key.id;
    EXPECT_FALSE(fw::minisign::verify(*pk, *fw::minisign::read_signature(signature_file(forged, data)), bytes(data)));
    // Here the id differs too, and the message speaks of the key. With the copied id above, the
    // same signer gets past that comparison and is stopped by the signature check alone.
    EXPECT_EQ(fw::minisign::verify(*pk, *fw::minisign::read_signature(signature_file(other, data)), bytes(data)).error(),
              "the signature was made with another key");
    // The two comment texts differ, so the one in the file is not the one its signature covers.
    // The signature over the data is still good, and reading succeeds: the mismatch comes out only
    // in verify, which has to check both signatures.
    auto changed = fw::minisign::read_signature(signature_file(key, data, "timestamp:2 file:pkg", "timestamp:1 file:pkg"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(fw::minisign::verify(*pk, *changed, bytes(data)).error(),
              "the trusted comment does not match its signature");
}

TEST(Minisign, ReadersRefuseMalformedFiles) {
    auto key = make_key();
    std::string sig = signature_file(key, "x");
    std::string pub = public_key_file(key);
    auto line = [](const std::string& text, int n) {
        std::istringstream in(text);
        std::string l;
        for (int i = 0; i <= n; ++i) std::getline(in, l);
        return l;
    };
    const std::string bad_sigs[] = {
        "", sig.substr(0, sig.size() / 2), "x\n" + line(sig, 1) + "\n" + line(sig, 2) + "\n" + line(sig, 3) + "\n",
        line(sig, 0) + "\n" + line(sig, 1) + "\nuntrusted comment: x\n" + line(sig, 3) + "\n",
        line(sig, 0) + "\n" + line(sig, 1).substr(4) + "\n" + line(sig, 2) + "\n" + line(sig, 3) + "\n",
        line(sig, 0) + "\n" + line(sig, 1) + "\n" + line(sig, 2) + "\n" + line(sig, 3) + "=\n",
        // The legacy form that signs the data itself.
        line(sig, 0) + "\n" + base64("Ed" + fw::minisign::decode_base64(line(sig, 1))->substr(2)) + "\n" + line(sig, 2) +
            "\n" + line(sig, 3) + "\n",
        sig + "extra\n", std::string(10000, 'A'),
    };
    for (const auto& s : bad_sigs) EXPECT_FALSE(fw::minisign::read_signature(s)) << s;
    // A key is 42 bytes: a two-byte algorithm mark, an eight-byte id and 32 bytes of key. "Ed123"
    // has the right mark but only 5 bytes; "EX" and forty letters make 42 bytes with the wrong
    // mark.
    for (const std::string& p : {std::string(), line(pub, 1).substr(1), pub + "x\n", "untrusted comment: a\n" + base64("Ed123"),
                                 "untrusted comment: a\n" + base64("EX" + std::string(40, 'k'))})
        EXPECT_FALSE(fw::minisign::read_public_key(p)) << p;
    EXPECT_TRUE(fw::minisign::read_public_key(line(pub, 1)));                 // a lone key line
    // The setting holds the entire key file, comment line included, encoded in base64 once more,
    // so the key itself is encoded twice. The next check shows that even one space after it is
    // refused, not trimmed.
    EXPECT_TRUE(fw::minisign::read_public_key_base64(base64(pub)));           // the configured form
    EXPECT_FALSE(fw::minisign::read_public_key_base64(base64(pub) + " "));
}

// The minisign program's own files read and verify, and what it signs is what we check.
TEST(Minisign, ReadsTheFilesOfTheMinisignProgram) {
    fs::path dir = fs::path(std::getenv("HOME")) / "minisign";
    fs::create_directories(dir);
    std::string error;
    // -W makes a key without a password; otherwise the program would ask for one and the test
    // would wait for an answer.
    ASSERT_TRUE(fakes::run_program({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()},
                                   &error))
        << error;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before minisign signs them.
    std::ofstream(dir / "pkg", std::ios::binary) << "package bytes";
    // No output name is given, so minisign puts the signature beside the package as pkg.minisig,
    // which is read below.
    ASSERT_TRUE(fakes::run_program({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", (dir / "pkg").string(), "-t",
                                    "trusted text"},
                                   &error))
        << error;
    auto pk = fw::minisign::read_public_key(read_file(dir / "k.pub"));
    ASSERT_TRUE(pk) << pk.error();
    auto sig = fw::minisign::read_signature(read_file(dir / "pkg.minisig"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->trusted_comment, "trusted text");
    EXPECT_TRUE(fw::minisign::verify(*pk, *sig, bytes("package bytes")));
    EXPECT_FALSE(fw::minisign::verify(*pk, *sig, bytes("package bytez")));
}

TEST(UpdateManifest, ReadsTopLevelAndPlatformPackages) {
    // The order is the preference: the key for this kind of package first, the general one for the
    // platform after it.
    const std::vector<std::string> keys{"linux-x86_64-tgz", "linux-x86_64"};
    auto top = fw::parse_update_manifest(R"({"version":"0.10.8","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://h/p","signature":"s"})", keys);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->version, "0.10.8");
    EXPECT_EQ(top->notes, "n");
    EXPECT_EQ(top->url, "https://h/p");
    // The general entry stands first in the document, yet "u1" has to win: the order of the keys
    // decides, not that of the manifest.
    auto exact = fw::parse_update_manifest(
        R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u2","signature":"s2"},"linux-x86_64-tgz":{"url":"u1","signature":"s1"}}})",
        keys);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->url, "u1");
    auto fallback = fw::parse_update_manifest(
        R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"w","signature":"w"},"linux-x86_64":{"url":"u2","signature":"s2"}}})", keys);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->url, "u2");

    struct Bad {
        const char* body;
        const char* error;
    };
    // The messages are compared whole, so a change of wording in the parser has to be made here
    // too. The message for a missing platform lists the keys that were tried, in their order.
    const Bad bad[] = {
        {"[]", "update manifest: not a JSON object"},
        {"{", "update manifest: not a JSON object"},
        {R"({"url":"u","signature":"s"})", "update manifest: \"version\" is missing"},
        {R"({"version":7,"url":"u","signature":"s"})", "update manifest: \"version\" is not a string"},
        {R"({"version":"1.0","url":"u","signature":"s"})", "update manifest: \"version\" is not a semantic version"},
        {R"({"version":"1.0.0","signature":"s"})", "update manifest: \"url\" is missing"},
        {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "update manifest: no package for this platform (linux-x86_64-tgz, linux-x86_64)"},
        {R"({"version":"1.0.0","platforms":[]})", "update manifest: \"platforms\" is not an object"},
    };
    for (auto [body, error] : bad) {
        auto m = fw::parse_update_manifest(body, keys);
        ASSERT_FALSE(m) << body;
        EXPECT_EQ(m.error(), error) << body;
    }
    // Arrays nested 200000 deep have to come back as a plain refusal, without using up the stack.
    EXPECT_FALSE(fw::parse_update_manifest(std::string(200000, '[') + std::string(200000, ']'), keys));
    EXPECT_FALSE(fw::parse_update_manifest(std::string(fw::kMaxManifestBytes + 1, ' '), keys));
}

// The JSON library takes a NUL byte for the end of the text: what the host put after it
// would pass unread. A byte-order mark before the text is let pass.
TEST(UpdateManifest, ReadsTheWholeAnswerAndNothingBehindANulByte) {
    using namespace std::string_literals;
    const std::vector<std::string> keys{"linux-x86_64"};
    const std::string good = R"({"version":"1.2.3","url":"https://h/p","signature":"s"})";
    struct Case {
        std::string body;
        bool accepted;
    };
    // The s suffix matters: it makes a std::string that counts the NUL and what follows. As a
    // plain literal, "\0garbage" would be appended as an empty string and the row would test
    // nothing. The last row puts the NUL inside the url's value, the others around the object.
    const Case cases[] = {
        {good, true},
        {"\xEF\xBB\xBF" + good, true},
        {" " + good + "\r\n", true},
        {good + "\0"s, false},
        {good + "\0garbage {\"version\":\"9.9.9\"}"s, false},
        {good + " \0 "s, false},
        {"\0"s + good, false},
        {R"({"version":"1.2.3","url":"https://h/p)" + "\0"s + R"(","signature":"s"})", false},
    };
    for (const auto& c : cases) {
        auto m = fw::parse_update_manifest(c.body, keys);
        // PrintToString writes control bytes as escapes, so a NUL can be seen in the failure
        // message.
        EXPECT_EQ(bool(m), c.accepted) << ::testing::PrintToString(c.body);
        if (!m) {
            EXPECT_EQ(m.error(), "update manifest: not a JSON object") << ::testing::PrintToString(c.body);
        }
    }
}

TEST(UpdateClient, FillsThePlaceholdersAlsoPercentEncoded) {
    auto key = make_key();
    fw::UpdaterSettings s;
    s.endpoints = {"https://u/{{target}}/update.json"};
    s.pubkey = base64(public_key_file(key));
    auto c = fw::Updater::make(s, "Weftlane", "0.10.7", nullptr);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->endpoint_url("https://u/{{target}}/update.json"), "https://u/linux/update.json");
    // Braces are matched in both spellings of the hex digits, %7B and %7b. The four placeholders
    // become linux, x86_64, 0.10.7 and tgz, while the text between them stays as it was.
    EXPECT_EQ(c->endpoint_url("https://u/%7B%7Btarget%7D%7D/{{arch}}?v={{current_version}}&k=%7b%7bbundle_type%7d%7d"),
              "https://u/linux/x86_64?v=0.10.7&k=tgz");
    // The same order that parse_update_manifest relies on: the key with the package kind comes
    // before the general one.
    EXPECT_EQ(c->platform_keys(), (std::vector<std::string>{"linux-x86_64-tgz", "linux-x86_64"}));

    // Empty settings lack the key as well; the endpoint is what gets reported. A bad key, below,
    // is likewise refused when the client is made, not at its first check.
    EXPECT_EQ(fw::Updater::make({}, "Weftlane", "0.10.7", nullptr).error(), "no update endpoint is configured");
    auto bad_key = s;
    bad_key.pubkey = "AAAA";
    EXPECT_FALSE(fw::Updater::make(bad_key, "Weftlane", "0.10.7", nullptr));
}

// The package is made where nobody else can reach it, and the installer that takes it is
// started with its path.
TEST(UpdateInstall, WritesPrivatelyAndStartsTheInstallerWithIt) {
    fs::path marker = fs::path(std::getenv("HOME")) / "marker";
    fs::path recorder = fs::path(std::getenv("HOME")) / "recorder";
    // The script stands in for the installer and writes its arguments, without its own name, to
    // the marker.
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
    fs::permissions(recorder, fs::perms(0700));
    const std::string package = "package bytes";
    auto p = fw::write_private_package("Weftlane", "0.10.8", bytes(package));
    ASSERT_TRUE(p) << p.error();
    struct stat st{};
    // lstat does not follow links, so a symbolic link put in place of the folder or the file would
    // show up as one here.
    ASSERT_EQ(::lstat(p->folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(p->path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The package is read through the descriptor handed back, not by opening the path again, and
    // has to come out whole from its first byte.
    EXPECT_EQ(*fw::read_all(p->fd.get()), std::vector<std::uint8_t>(package.begin(), package.end()));
    // The list is the full argv, program name first. The script's "$@" leaves that out, which is
    // why the expected line below begins with the package path.
    ASSERT_TRUE(fw::start_installer(recorder, {recorder, p->path.string(), "--passive", "--restart-after", "1"}));
    // The installer runs on its own, so its output is polled for up to 5 seconds (500 times 10
    // ms). The shell creates the marker before echo fills it, hence the wait for content and not
    // for the file to exist.
    for (int i = 0; i < 500 && read_file(marker).empty(); ++i) ::usleep(10'000);
    EXPECT_EQ(read_file(marker), p->path.string() + " --passive --restart-after 1\n");
    // A program that cannot be run has to be reported to the caller, not lost in the child
    // process.
    EXPECT_FALSE(fw::start_installer((fs::path(std::getenv("HOME")) / "missing").string(), {"missing"}));
    fw::remove_private_package(*p);
    EXPECT_FALSE(fs::exists(p->folder));
    // Collects the children that have ended. WNOHANG keeps this from blocking: the loop stops at 0
    // (some still run) or -1 (none left).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(UpdateClient, InstallVerifiesRunsTheInstallerAndEndsTheApplication) {
    auto key = make_key();
    fs::path marker = fs::path(std::getenv("HOME")) / "installed";
    fs::path copy = fs::path(std::getenv("HOME")) / "package-copy";
    fs::path recorder = fs::path(std::getenv("HOME")) / "installer";
    // The package is copied before the marker is written, so a filled marker means the copy is
    // complete and can be read without a second wait. The shift drops the package path, which the
    // test cannot know beforehand.
    std::ofstream(recorder) << "#!/bin/sh\ncp \"$1\" '" << copy.string() << "'\nshift\necho \"$@\" > '"
                            << marker.string() << "'\n";
    fs::permissions(recorder, fs::perms(0700));
    const std::string package = "the package archive";
    fw::UpdaterSettings s;
    s.endpoints = {"https://u/{{target}}/update.json"};
    s.pubkey = base64(public_key_file(key));
    s.installer = recorder.string();
    // -1 means the application was not asked to end; a successful install passes 0.
    int ended = -1;
    auto c = fw::Updater::make(s, "Weftlane", "0.10.7", [&](int code) { ended = code; });
    ASSERT_TRUE(c);
    // The inner braces are the manifest, the last value the running version. The url is not
    // fetched here, as install is handed the bytes directly; the signature covers exactly
    // `package`, so the one added space below breaks it.
    fw::Update u{{"0.10.8", {}, {}, "https://u/p", base64(signature_file(key, package))}, "0.10.7"};
    auto tampered = package + " ";
    auto refused = c->install(u, bytes(tampered));
    ASSERT_FALSE(refused);
    EXPECT_EQ(ended, -1);
    ASSERT_TRUE(c->install(u, bytes(package)));
    EXPECT_EQ(ended, 0);
    for (int i = 0; i < 500 && read_file(marker).empty(); ++i) ::usleep(10'000);
    // The number after --restart-after is this process's id, the application that has just been
    // asked to end.
    EXPECT_EQ(read_file(marker), "--passive --restart-after " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(read_file(copy), package);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The installer is the one beside the running program (an installed client's version folder),
// never one the build left somewhere.
TEST(UpdateClient, TheInstallerIsFoundBesideTheRunningProgram) {
    auto key = make_key();
    fw::UpdaterSettings s;
    s.endpoints = {"https://u/{{target}}/update.json"};
    s.pubkey = base64(public_key_file(key));
    const fs::path beside = fs::canonical("/proc/self/exe").parent_path();
    struct Case {
        std::string installer;
        std::string result;  // the path, or a part of the error
    };
    // A bare name is looked up beside the program, a path from the root is taken as it is, and a
    // relative path with a folder in it is refused. An empty name has an error of its own.
    const Case cases[] = {
        {"", "no update installer is configured"},
        {"no-such-installer", "the update installer " + (beside / "no-such-installer").string() + " cannot be run"},
        {"sub/installer", "is not a bare name"},
        {"/bin/true", "/bin/true"},
    };
    int ended = -1;
    for (const auto& c : cases) {
        s.installer = c.installer;
        auto client = fw::Updater::make(s, "Weftlane", "0.10.7", [&](int code) { ended = code; });
        ASSERT_TRUE(client);
        auto path = client->installer_path();
        if (c.installer.starts_with("/")) {
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(*path, c.result);
        } else {
            ASSERT_FALSE(path) << c.installer;
            EXPECT_NE(path.error().find(c.result), std::string::npos) << path.error();
            // An install without its installer fails before the application is asked to end.
            const std::string package = "p";
            // Signed correctly, so the missing installer is the one reason left for install to
            // fail, and its error has to be the same as installer_path gives.
            fw::Update u{{"0.10.8", {}, {}, "https://u/p", base64(signature_file(key, package))}, "0.10.7"};
            EXPECT_EQ(client->install(u, bytes(package)).error(), path.error());
            EXPECT_EQ(ended, -1);
        }
    }
    // A bare name, so the built-in setting takes the lookup beside the program.
    EXPECT_EQ(wl::update::builtin_settings().installer, "weftlane-update");
}

// This test program lies in the build folder, as a client run from there does: nothing to
// install into, so the installer is not started and the client keeps running.
TEST(UpdateClient, AProgramThatWasNotInstalledIsNotUpdated) {
    auto s = wl::update::builtin_settings();
    auto r = wl::update::check_installable(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not in an installed client's version folder"), std::string::npos) << r.error();
    s.installer = "/opt/installer";  // one given whole is not looked for beside the program
    EXPECT_TRUE(wl::update::check_installable(s));
}

TEST(UpdateClient, TheEndpointComesFromTheEnvironmentWhenSet) {
    const std::string builtin(wl::config::kUpdateEndpoint);
    // A variable that is set but empty counts as unset: both give the built-in endpoint. A value
    // replaces the built-in one, it is not added to it, and its placeholders stay unfilled at this
    // stage.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {nullptr, {builtin}},
        {"", {builtin}},
        {"http://localhost:4000/updates/{{target}}/update.json", {"http://localhost:4000/updates/{{target}}/update.json"}},
    };
    for (const auto& [value, endpoints] : cases) {
        if (value) ::setenv("WEFTLANE_UPDATE_ENDPOINT", value, 1);
        else ::unsetenv("WEFTLANE_UPDATE_ENDPOINT");
        EXPECT_EQ(wl::update::builtin_settings().endpoints, endpoints) << (value ? value : "(unset)");
    }
    ::unsetenv("WEFTLANE_UPDATE_ENDPOINT");
}

TEST(UpdateClient, PlainHttpReachesOnlyAHostOnThisMachine) {
    httplib::Server host;
    // Status 204 is the host's way to say that there is no update.
    host.Get("/updates/linux/update.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    host.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://localhost:1/updates/linux/update.json");
    });
    // The system picks a free port. Binding here, before the thread starts, makes the number known
    // for the endpoints below.
    int port = host.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { host.listen_after_bind(); });
    while (!host.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string at = ":" + std::to_string(port);
    struct Case {
        std::string endpoint;
        std::string error;  // empty: the check answers "no update"
    };
    const Case cases[] = {
        {"http://localhost" + at + "/updates/{{target}}/update.json", ""},
        {"http://127.0.0.1" + at + "/updates/{{target}}/update.json", ""},
        // A redirect from the loopback host is not followed anywhere.
        {"http://localhost" + at + "/moved", "with status 302"},
        {"http://192.0.2.1/updates/{{target}}/update.json", "not supported"},
        {"http://localhost@192.0.2.1/updates/{{target}}/update.json", "not supported"},
        {"http://localhost.example/updates/{{target}}/update.json", "not supported"},
    };
    auto key = make_key();
    for (const auto& c : cases) {
        fw::UpdaterSettings s;
        s.endpoints = {c.endpoint};
        s.pubkey = base64(public_key_file(key));
        auto client = fw::Updater::make(s, "Weftlane", "0.10.7", [](int) {});
        ASSERT_TRUE(client);
        auto answer = client->check();
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << c.endpoint << ": " << answer.error();
            // Two layers: the outer one says that the check worked, the inner one is empty when
            // there is no newer version.
            EXPECT_FALSE(*answer) << c.endpoint;
        } else {
            ASSERT_FALSE(answer) << c.endpoint;
            EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.endpoint << ": " << answer.error();
        }
    }
    // Has to come before the join: the thread stays in listen_after_bind until the server is
    // stopped.
    host.stop();
    serving.join();
}
