// The HTTP transport and the update server requests against the local
// update server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "HTTPFailure.h"
#include "HTTPRequest.h"
#include "ServerUrl.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "log_capture.h"
#include "server_test_support.h"

using namespace server_testing;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

updateserver::Misbehaviour Body(const std::string& body, int status = 200) {
    updateserver::Misbehaviour m;
    m.use_body = true;
    m.body = body;
    m.status = status;
    return m;
}

// Sets (or, with null, removes) environment variables for one scope.
class ScopedEnv {
   public:
    void Set(const char* name, const char* value) {
        const char* old = getenv(name);
        saved.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

   private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved;
};

// A server stopped at once, before any request, must still stop.
TEST(LocalUpdateServer, StopsRightAfterStarting) {
    ServedTree tree({});
    for (int i = 0; i < 200; ++i) {
        updateserver::Options options;
        options.root = tree.path();
        updateserver::UpdateServer server(options);
        server.Start();
        ASSERT_GT(server.port(), 0);
        server.Stop();
    }
}

TEST(HTTPRequest, BuildsQueryInKeyOrderWithTrailingAmpersand) {
    const std::vector<std::pair<HTTPRequest::Query, std::string>> cases = {
        {{{"rv", "2"}, {"op", "hi"}}, "U?op=hi&rv=2&"},
        {{}, "U"},
        {{{"b", ""}}, "U?b=&"},
        {{{"sn", "1"}, {"bld", "7"}, {"Z", "z"}}, "U?Z=z&bld=7&sn=1&"},
    };
    for (const auto& [query, url] : cases) EXPECT_EQ(HTTPRequest::BuildURL("U", query), url);
}

TEST(HTTPRequest, RequestsExactlyTheBuiltUrlAndReturnsAnyStatus) {
    ServedTree tree({});
    LocalServer server(tree.path());

    HTTPResponse hi = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}, {"rv", "2"}});
    EXPECT_EQ(hi.get_status(), 200);
    EXPECT_STREQ(hi.get_response(), "ok\n");
    EXPECT_EQ(std::string(hi.get_request()), server.url() + "?op=hi&rv=2&");

    // No pairs: the base URL unchanged; the server does not know the request.
    HTTPResponse bare = HTTPRequest::GET(server.url().c_str(), {});
    EXPECT_EQ(bare.get_status(), 400);
    EXPECT_EQ(bare.body(), "unknown request\n");

    // An HTTP error is no transport failure.
    const std::string other = server.url().substr(0, server.url().size() - 6) + "/missing";
    HTTPResponse missing = HTTPRequest::GET(other.c_str(), {{"op", "hi"}});
    EXPECT_EQ(missing.get_status(), 404);

    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u", "/missing?op=hi&"}));
}

TEST(HTTPRequest, TransportFailuresThrowCurlsText) {
    // A loopback port that nobody listens on.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
    close(sock);
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
    try {
        HTTPRequest::GET(closed.c_str(), {{"op", "hi"}});
        FAIL() << "no exception";
    } catch (const HTTPFailure& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
        EXPECT_EQ(e.reason(), "connection refused");
    }
    EXPECT_FALSE(UpdateServerRequest::ping(closed.c_str()));
    EXPECT_EQ(UpdateServerRequest::LastFailure(), "connection refused");
    EXPECT_EQ(UpdateServerRequest::FailureText(closed.c_str()),
              "Server request failed for " + closed + ": connection refused");
}

TEST(HTTPRequest, StalledServerIsAbandonedByTheLowSpeedLimit) {
    ServedTree tree({});
    updateserver::Misbehaviour stall;
    stall.delay_ms = 60000;
    LocalServer server(tree.path(), stall);

    const HTTPRequest::Limits saved = HTTPRequest::limits;
    HTTPRequest::limits.low_speed_time_s = 1;
    std::string error;
    try {
        HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Timeout was reached");
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    HTTPRequest::limits = saved;
    EXPECT_EQ(UpdateServerRequest::LastFailure(), "no answer within the time-out (1 s)");
}

// Each way a request can fail leaves its own reason; a request that passes
// leaves none.
TEST(UpdateServerRequest, FailureReasons) {
    ServedTree tree({});
    LocalServer server(tree.path());
    const std::string url = server.url();
    struct Case {
        const char* what;
        updateserver::Misbehaviour m;
        std::string reason;
    };
    updateserver::Misbehaviour status;
    status.status = 503;
    updateserver::Misbehaviour refusal;
    refusal.first_line = "error: \x1b[31mbusy";
    const std::vector<Case> cases = {
        {"status", status, "the server answered with HTTP status 503"},
        {"refusal", refusal, "the server refused the request: error: .[31mbusy"},
        {"empty body", Body(""), "the server refused the request"},
        {"accepted", {}, ""},
    };
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.m);
        EXPECT_EQ(UpdateServerRequest::ping(url.c_str()), c.reason.empty()) << c.what;
        EXPECT_EQ(UpdateServerRequest::LastFailure(), c.reason) << c.what;
    }
    // A token's refusal never quotes the reply.
    server->SetMisbehaviour(Body("eyJ.secret.part\n"));
    std::string token;
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url.c_str()));
    EXPECT_EQ(UpdateServerRequest::LastFailure(), "the server refused the request");
}

TEST(HTTPRequest, ReceiveTraceShowsOnlyTheChunk) {
    ServedTree tree({});
    LocalServer server(tree.path(), Body("ok\nHELLO\n"));
    LogCapture trace(DEBUG_ServerComm);
    ASSERT_TRUE(UpdateServerRequest::ping(server.url().c_str()));
    const std::string text = trace.text();
    EXPECT_NE(text.find("GET(" + server.url() + "?op=hi&rv=2&)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(", 1, 9, "), std::string::npos) << text;
    EXPECT_NE(text.find(") [ok\nHELLO\n]\nrcv_data returns 9\n"), std::string::npos) << text;
}

// Every request, with the exact query it sends.
// A request given no URL goes where the tool goes by default: HTTPS.
TEST(UpdateServerRequest, DefaultUrlIsTheToolsHttpsDefault) {
    EXPECT_EQ(std::string(UpdateServerRequest::default_url), UpdateServerUrl(true));
    EXPECT_EQ(std::string(UpdateServerRequest::default_url),
              "https://" UPDATER_SERVER_HOST "/cgi/u");
}

TEST(UpdateServerRequest, SendsTheExactQueries) {
    ServedTree tree({{1200, "2.10.1"}, {1300, "2.9.0"}});
    writeFile(tree.path() + "/recovery.txt", "0000ABCD 12345678 9ABCDEF0 00000001 40F5849A 1300\n");
    LocalServer server(tree.path());
    const char* url = server.url().c_str();
    const std::string url_text = server.url();
    url = url_text.c_str();

    std::string build, id, encoded, token;
    BuildMap builds;
    uint32_t serial = 0, recovered_build = 0;
    const uint32_t fingerprint[4] = {0xABCD, 0x12345678, 0x9ABCDEF0, 1};

    EXPECT_TRUE(UpdateServerRequest::ping(url));
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, id, url));
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, id, build, encoded, url, false));
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, id, "1200", encoded, url, true));
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url));
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &recovered_build, url));
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(0x1A2B, token, url));

    EXPECT_EQ(server.queries(),
              (std::vector<std::string>{
                  "op=hi&rv=2&",
                  "op=qu&sn=40F5849A&",
                  "bld=1300&fw=TS%20fw%2F40F5849A&no_cal=false&op=bird&sn=40F5849A&",
                  "bld=1200&fw=TS%20fw%2F40F5849A&no_cal=true&op=bird&sn=40F5849A&",
                  "op=builds&sn=40F5849A&",
                  "brief=true&fp=0000ABCD%2012345678%209ABCDEF0%2000000001&op=fix&",
                  "json=false&op=ent_jwt&sn=00001A2B&",
              }));
    EXPECT_EQ(UpdateServerRequest::FingerprintText(fingerprint).size(), 41u);

    EXPECT_EQ(build, "1300");
    EXPECT_EQ(id, updateserver::DefaultFirmwareId(kSerial));
    EXPECT_EQ(builds, (BuildMap{{"1200", "2.10.1"}, {"1300", "2.9.0"}}));
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(recovered_build, 1300u);
    EXPECT_EQ(token, updateserver::DefaultToken(0x1A2B));
}

TEST(UpdateServerRequest, ReplyGrammarDecidesWhetherAReplyIsAccepted) {
    struct Case {
        const char* what;
        updateserver::Misbehaviour m;
        bool accepted;
    };
    auto with = [](auto change) {
        updateserver::Misbehaviour m;
        change(m);
        return m;
    };
    const std::vector<Case> cases = {
        {"plain", {}, true},
        {"CR LF", with([](auto& m) { m.crlf = true; }), true},
        {"empty lines", with([](auto& m) { m.empty_lines = true; }), true},
        {"first line OK", with([](auto& m) { m.first_line = "OK"; }), false},
        {"first line okay", with([](auto& m) { m.first_line = "okay"; }), true},
        {"status 500", with([](auto& m) { m.status = 500; }), false},
        {"status 204", with([](auto& m) { m.status = 204; }), false},
        {"empty body", Body(""), false},
        {"only newlines", Body("\n\n\n"), false},
        {"k then newline", Body("o\nk\n"), false},
    };
    ServedTree tree({});
    LocalServer server(tree.path());
    for (const Case& c : cases) {
        server->SetMisbehaviour(c.m);
        EXPECT_EQ(UpdateServerRequest::ping(server.url().c_str()), c.accepted) << c.what;
    }
}

TEST(UpdateServerRequest, QueryBuildTakesLinesTwoAndThree) {
    struct Case {
        const char* body;
        bool ok;
        std::string build, id;
    };
    const std::vector<Case> cases = {
        {"ok\r\n2345\r\nFW1\r\n", true, "2345\r", "FW1"},
        {"ok\n2345\nFW 2\n", true, "2345", "FW 2"},
        {"ok\n2345\n", true, "2345", "old id"},
        {"nope\n2345\nFW1\n", false, "old build", "old id"},
    };
    ServedTree tree({});
    LocalServer server(tree.path());
    for (const Case& c : cases) {
        server->SetMisbehaviour(Body(c.body));
        std::string build = "old build", id = "old id";
        EXPECT_EQ(UpdateServerRequest::QueryBuild(kSerial, build, id, server.url().c_str()), c.ok)
            << c.body;
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(id, c.id) << c.body;
    }
}

TEST(UpdateServerRequest, GetBuildCarriesTheFileAndClearsOnlyOnAcceptedReplies) {
    ServedTree tree({{1300, "2.9.0"}});
    LocalServer server(tree.path());
    const std::string url = server.url();
    const std::string id = updateserver::DefaultFirmwareId(kSerial);

    std::string encoded = "stale";
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, id, "1300", encoded, url.c_str(), false));
    size_t length = 0;
    auto bytes = base64_decode(encoded.data(), encoded.size(), &length);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), length),
              readFile(tree.BirdPath(1300)));

    updateserver::Misbehaviour empty;
    empty.empty_bird = true;
    server->SetMisbehaviour(empty);
    encoded = "stale";
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, id, "1300", encoded, url.c_str(), false));
    EXPECT_EQ(encoded, "");

    updateserver::Misbehaviour refused;
    refused.first_line = "OK";
    server->SetMisbehaviour(refused);
    encoded = "stale";
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, id, "1300", encoded, url.c_str(), false));
    EXPECT_EQ(encoded, "stale");
}

TEST(UpdateServerRequest, GetBuildListParsesEntries) {
    struct Case {
        const char* body;
        bool ok;
        BuildMap builds;
    };
    const std::vector<Case> cases = {
        {"ok\n1200;2.10.1\n1300;2.9.0\n1200;3.0.0\n",
         true,
         {{"1200", "2.10.1"}, {"1300", "2.9.0"}}},
        {"ok\r\n1200;2.10.1\r\n", true, {{"1200", "2.10.1"}}},
        {"ok\n12\n1400\n;;;\n;1500;1.0.0\n", true, {{"1400", ""}, {"1500", "1.0.0"}}},
        {"ok\n", true, {}},
        {"OK\n1200;1.0.0\n", false, {}},
    };
    ServedTree tree({});
    LocalServer server(tree.path());
    for (const Case& c : cases) {
        server->SetMisbehaviour(Body(c.body));
        BuildMap builds = {{"stale", "x"}};
        EXPECT_EQ(UpdateServerRequest::GetBuildList(kSerial, builds, server.url().c_str()), c.ok)
            << c.body;
        EXPECT_EQ(builds, c.builds) << c.body;
    }
    const BuildList sorted =
        UpdateServerRequest::SortBuildsByVersion({{"1200", "2.10.1"}, {"1300", "2.9.0"}});
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].first, "1200");
}

TEST(UpdateServerRequest, GetRecoveryInfoNeedsASerialAndABuild) {
    struct Case {
        const char* body;
        bool ok;
        uint32_t serial, build;
    };
    const uint32_t kUnset = 0xDEADBEEF;
    const std::vector<Case> cases = {
        {"ok\n40F5849A\n1300\n", true, kSerial, 1300},
        {"ok\r\n40f5849a\r\n0x514\r\n", true, kSerial, 1300},
        {"ok\n40F5849A\n02024\n", true, kSerial, 1044},
        {"ok\n40F5849A\n", false, kUnset, kUnset},
        {"ok\n", false, kUnset, kUnset},
        {"ok\n00000000\n1300\n", false, kUnset, kUnset},
        {"ok\nzz\n1300\n", false, kUnset, kUnset},
        {"ok\n40F5849A\nlatest\n", false, kUnset, kUnset},
        {"ok\n40F5849A\n-1\n", false, kUnset, kUnset},
        {"ok\n140F5849A\n1300\n", false, kUnset, kUnset},
        {"fail\n40F5849A\n1300\n", false, kUnset, kUnset},
    };
    ServedTree tree({});
    LocalServer server(tree.path());
    const uint32_t fingerprint[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        server->SetMisbehaviour(Body(c.body));
        uint32_t serial = kUnset, build = kUnset;
        EXPECT_EQ(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build,
                                                       server.url().c_str()),
                  c.ok)
            << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

TEST(UpdateServerRequest, GetDeviceJWTNeedsThreeParts) {
    struct Case {
        const char* body;
        bool ok;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\r\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"},
        {"ok\naa.bb.c\n", false, "old"},
        {"ok\na.bb.cc\n", false, "old"},
        {"ok\naa..cc\n", false, "old"},
        {"ok\naabbcc\n", false, "old"},
        {"ok\nab\n", false, "old"},
        {"ok\n", false, "old"},
        {"no\naa.bb.cc\n", false, "old"},
    };
    ServedTree tree({});
    LocalServer server(tree.path());
    for (const Case& c : cases) {
        server->SetMisbehaviour(Body(c.body));
        std::string token = "old";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(kSerial, token, server.url().c_str()), c.ok)
            << c.body;
        EXPECT_EQ(token, c.token) << c.body;
    }
}

TEST(UpdateServerRequest, TokenNeverReachesTheTrace) {
    ServedTree tree({});
    const std::string token =
        "eyJhbGciOiJub25lIn0.eyJzZWNyZXQiOiJ0b3Agc2VjcmV0In0.c2lnbmF0dXJlLXBhcnQ";
    writeFile(tree.DeviceDir() + "/jwt", token + "\n");
    LocalServer server(tree.path());
    const std::string url = server.url();

    LogCapture trace(0xFFFFFFFF);
    std::string received;
    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, received, url.c_str()));
    EXPECT_EQ(received, token);
    // The same body refused by status, and with CR LF line ends.
    server->SetMisbehaviour(Body("ok\n" + token + "\n", 500));
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, received, url.c_str()));
    updateserver::Misbehaviour crlf;
    crlf.crlf = true;
    server->SetMisbehaviour(crlf);
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, received, url.c_str()));

    const std::string text = trace.text();
    EXPECT_NE(text.find("GET("), std::string::npos) << "trace was not on";
    EXPECT_NE(text.find("GetDeviceJWT ==> [500]"), std::string::npos) << text;
    for (const std::string part : {"eyJzZWNyZXQiOiJ0b3Agc2VjcmV0In0", "c2lnbmF0dXJlLXBhcnQ"})
        EXPECT_EQ(text.find(part), std::string::npos) << text;
}

// HTTPS against a certificate authority made here, never the system's.
class HTTPSTest : public ::testing::Test {
   protected:
    static bool Run(const std::vector<std::string>& argv) {
        const auto result = testing_support::runProgram(argv);
        if (result.status != 0) ADD_FAILURE() << argv[1] << ": " << result.err;
        return result.status == 0;
    }
    // CA in <name>.pem/.key; server certificate for `alt_names` signed by it.
    bool MakeCA(const std::string& name) {
        return Run({openssl,
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-days",
                    "2",
                    "-subj",
                    "/CN=" + name,
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign",
                    "-keyout",
                    dir.file(name + ".key"),
                    "-out",
                    dir.file(name + ".pem")});
    }
    bool MakeServerCert(const std::string& name, const std::string& ca,
                        const std::string& alt_names) {
        writeFile(dir.file(name + ".ext"), "subjectAltName=" + alt_names +
                                               "\nbasicConstraints=CA:FALSE\n"
                                               "extendedKeyUsage=serverAuth\n");
        return Run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=update server", "-keyout", dir.file(name + ".key"),
                    "-out", dir.file(name + ".csr")}) &&
               Run({openssl, "x509", "-req", "-in", dir.file(name + ".csr"), "-CA",
                    dir.file(ca + ".pem"), "-CAkey", dir.file(ca + ".key"), "-CAcreateserial",
                    "-days", "2", "-extfile", dir.file(name + ".ext"), "-out",
                    dir.file(name + ".pem")});
    }
    void SetUp() override {
        if (access(openssl.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << openssl;
        ASSERT_TRUE(MakeCA("ca") && MakeCA("stranger") &&
                    MakeServerCert("good", "ca", "IP:127.0.0.1,DNS:localhost") &&
                    MakeServerCert("wronghost", "ca", "DNS:elsewhere.example"));
    }
    const std::string openssl = "/usr/bin/openssl";
    TempDir dir;
};

TEST_F(HTTPSTest, VerifiesChainAndHostAgainstTheNamedBundle) {
    ServedTree tree({});
    LocalServer good(tree.path(), {}, dir.file("good.pem"), dir.file("good.key"));
    LocalServer wrong_host(tree.path(), {}, dir.file("wronghost.pem"), dir.file("wronghost.key"));
    const std::string localhost_url =
        "https://localhost:" + std::to_string(good->port()) + "/cgi/u";
    const char* const kPeerFailure = "SSL peer certificate or SSH remote key was not OK";

    struct Case {
        const char* what;
        const char* curl_ca_bundle;
        const char* ssl_cert_file;
        std::string url;
        const char* error;  // null: the request succeeds
    };
    const std::string ca = dir.file("ca.pem"), stranger = dir.file("stranger.pem");
    const std::vector<Case> cases = {
        {"CURL_CA_BUNDLE names the CA", ca.c_str(), nullptr, good.url(), nullptr},
        {"SSL_CERT_FILE names the CA", nullptr, ca.c_str(), good.url(), nullptr},
        {"CURL_CA_BUNDLE wins", ca.c_str(), stranger.c_str(), good.url(), nullptr},
        {"host name in the certificate", ca.c_str(), nullptr, localhost_url, nullptr},
        {"untrusted chain", stranger.c_str(), nullptr, good.url(), kPeerFailure},
        {"host not in the certificate", ca.c_str(), nullptr, wrong_host.url(), kPeerFailure},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.Set("CURL_CA_BUNDLE", c.curl_ca_bundle);
        env.Set("SSL_CERT_FILE", c.ssl_cert_file);
        env.Set("SSL_CERT_DIR", nullptr);
        std::string error;
        try {
            HTTPResponse r = HTTPRequest::GET(c.url.c_str(), {{"op", "hi"}, {"rv", "2"}});
            EXPECT_EQ(r.body(), "ok\n") << c.what;
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "") << c.what;
        EXPECT_EQ(UpdateServerRequest::ping(c.url.c_str()), c.error == nullptr) << c.what;
        if (c.error) {
            EXPECT_EQ(UpdateServerRequest::LastFailure().rfind("certificate not trusted (SSL", 0),
                      0u)
                << c.what << ": " << UpdateServerRequest::LastFailure();
        }
    }
}

}  // namespace
