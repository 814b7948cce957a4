#include <gtest/gtest.h>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"

using namespace ostrelline;
using hubtest::ScopedEnv;

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::resetForTesting(); }
    void TearDown() override {
        ModelRegistry::resetForTesting();
        HFClient::resetSessionForTesting();
    }
    ScopedEnv registry{"REGISTRY_URL", std::nullopt};
    ScopedEnv modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    hubtest::LogCapture logs;
};

TEST_F(ModelRegistryTest, BaseURLPrecedence) {
    EXPECT_EQ(ModelRegistry::resolveModel("Harrowmere/x", "a/b.json"), "https://huggingface.co/Harrowmere/x/resolve/main/a/b.json");
    {
        ScopedEnv second("MODEL_REGISTRY_URL", "http://second.example");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://second.example");
        ScopedEnv first("REGISTRY_URL", "http://first.example");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://first.example");
        ModelRegistry::setBaseURL("http://code.example");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://code.example");
    }
    EXPECT_EQ(ModelRegistry::baseURL(), "http://code.example") << "an assigned value wins over the environment for good";
    ModelRegistry::resetForTesting();

    ScopedEnv empty("REGISTRY_URL", "");
    EXPECT_EQ(ModelRegistry::resolveModel("Harrowmere/x", "a.json"), "/Harrowmere/x/resolve/main/a.json");
    ScopedEnv slash("REGISTRY_URL", "http://h.example/");
    EXPECT_EQ(ModelRegistry::apiModels("Harrowmere/x", "tree/main"), "http://h.example//api/models/Harrowmere/x/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("Harrowmere/d"), "http://h.example//datasets/Harrowmere/d/resolve/main");

    ScopedEnv broken("REGISTRY_URL", "http://h.example/a b");
    try {
        ModelRegistry::resolveModel("Harrowmere/x", "f");
        FAIL() << "no error";
    } catch (const ModelRegistry::Error& error) {
        EXPECT_EQ(error.description(), "Invalid URL construction: http://h.example/a b/Harrowmere/x/resolve/main/f");
    }
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d"), "http://h.example/a b/datasets/d/resolve/main");
}

TEST_F(ModelRegistryTest, RepositoryOverridesMatchWholeLeadingSegments) {
    ModelRegistry::setRepoOverrides({{"Harrowmere", "Mirror"}, {"Harrowmere/a", "Other/b"}});
    EXPECT_EQ(ModelRegistry::mapRepoPath("Harrowmere/a/x"), "Other/b/x") << "longest key first";
    EXPECT_EQ(ModelRegistry::mapRepoPath("Harrowmere/a"), "Other/b");
    EXPECT_EQ(ModelRegistry::mapRepoPath("Harrowmere/ab"), "Mirror/ab");
    EXPECT_EQ(ModelRegistry::mapRepoPath("Harrowmere"), "Mirror");
    EXPECT_EQ(ModelRegistry::mapRepoPath("Harrowmerex/a"), "Harrowmerex/a");
    EXPECT_EQ(ModelRegistry::mapRepoPath("harrowmere/a"), "harrowmere/a");
    EXPECT_EQ(ModelRegistry::resolveModel("Harrowmere/a", "f"), "https://huggingface.co/Other/b/resolve/main/f");
    EXPECT_EQ(ModelRegistry::apiDatasets("Harrowmere/a", "tree/main"),
              "https://huggingface.co/api/datasets/Harrowmere/a/tree/main")
        << "datasets are never mapped";
    EXPECT_EQ(ModelRegistry::resolveDataset("Harrowmere/a", "x.json"),
              "https://huggingface.co/datasets/Harrowmere/a/resolve/main/x.json");
}

TEST_F(ModelRegistryTest, ProxiesNeedAHostAndAnExplicitPort) {
    auto proxy = ModelRegistry::parseProxyURL("http://proxy.example:3128", "HTTPS");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, "proxy.example");
    EXPECT_EQ(proxy->port, 3128);
    EXPECT_TRUE(logs.contains("Configured HTTPS proxy: proxy.example:3128"));

    for (const char* bad : {"http://proxy.example", "proxy.example:3128", "not a url", ""}) {
        EXPECT_FALSE(ModelRegistry::parseProxyURL(bad, "HTTP").has_value()) << bad;
    }
    EXPECT_TRUE(logs.contains("Invalid HTTP proxy URL: http://proxy.example"));
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy.example:1", "SOCKS").has_value());

    // Credentials never reach the log.
    logs.clear();
    EXPECT_TRUE(ModelRegistry::parseProxyURL("http://user:secret@proxy.example:8080", "HTTP"));
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://user:secret@proxy.example", "HTTP"));
    for (const auto& message : logs.messages()) EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_TRUE(logs.contains("Invalid HTTP proxy URL: http://***@proxy.example"));
}

TEST_F(ModelRegistryTest, TheHubSessionReadsOnlyTheLowerCaseVariables) {
    ScopedEnv noneHttps("https_proxy", std::nullopt);
    ScopedEnv noneHttp("http_proxy", std::nullopt);
    ScopedEnv upper("HTTPS_PROXY", "http://upper.example:1");
    EXPECT_FALSE(ModelRegistry::configureProxySettings().has_value());

    ScopedEnv https("https_proxy", "http://secure.example:8443");
    ScopedEnv http("http_proxy", "http://plain.example");  // no port: not configured
    auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (platform::http::Proxy{"secure.example", 8443}));
    EXPECT_FALSE(settings->http.has_value());

    HFClient::resetSessionForTesting();
    EXPECT_EQ(HFClient::session()->configuration().httpsProxy, (platform::http::Proxy{"secure.example", 8443}));
    EXPECT_FALSE(HFClient::session()->configuration().httpProxy.has_value());
}
