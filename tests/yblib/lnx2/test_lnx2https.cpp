// curlHttpGet over HTTPS with the verification libcurl does by default. The
// service sets no CA of its own, so the test authority has to be trusted by the
// system store: that is done only inside tests/sandbox/sandbox-run, whose changes
// to / vanish with the run.
#include "helpers/testtls.h"
#include "lnx2/lnx2utils.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace testtls;
const QJsonObject Served{{"secure", true}};

std::unique_ptr<TlsSetup> tls;
QString setUpError;

// Set up once for the program; a failure fails every test with its reason
// rather than skipping them.
class TlsEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        tls = std::make_unique<TlsSetup>();
        setUpError = tls->setUp();
    }
    // Nothing to take back: the sandbox drops every change to / when the program ends.
    void TearDown() override { tls.reset(); }
};

const bool registered = (testing::AddGlobalTestEnvironment(new TlsEnvironment), true);

class Lnx2Https : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(setUpError.isEmpty()) << setUpError.toStdString(); }
};

void expectRefused(const QString &url)
{
    QByteArray bytes = "kept";
    QJsonObject object{{"kept", 1}};
    EXPECT_FALSE(curlHttpGet(bytes, url, 10));
    EXPECT_FALSE(curlHttpGet(object, url, 10));
    EXPECT_EQ(bytes, "kept");
    EXPECT_EQ(object, (QJsonObject{{"kept", 1}}));
}

} // namespace

TEST_F(Lnx2Https, UntrustedAuthorityIsRefused)
{
    ASSERT_EQ(tls->trust(false).toStdString(), "");
    expectRefused(tls->good().url());

    // Trust comes from the system store alone: libcurl, unlike the curl tool,
    // takes no CA bundle from the environment, nor lets OpenSSL take one.
    for (const char *name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::setenv(name, tls->caFile().toLocal8Bit().constData(), 1), 0);
        expectRefused(tls->good().url());
        ::unsetenv(name);
    }
}

TEST_F(Lnx2Https, TrustedAuthorityServesTheObject)
{
    ASSERT_EQ(tls->trust(true).toStdString(), "");
    QJsonObject object{{"kept", 1}};
    EXPECT_TRUE(curlHttpGet(object, tls->good().url(), 10));
    EXPECT_EQ(object, Served);
    QByteArray bytes;
    EXPECT_TRUE(curlHttpGet(bytes, tls->good().url(), 10));
    EXPECT_EQ(bytes, "{\"secure\":true}");
}

TEST_F(Lnx2Https, CertificateForAnotherNameIsRefused)
{
    ASSERT_EQ(tls->trust(true).toStdString(), "");
    expectRefused(tls->wrong().url());
}
