// Reading a large controller-style JSON document into a CHIntent tree and
// writing it back, against a bare jsoncpp parse and write of the same text.
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <QString>

#include <memory>
#include <string>

#include "benchroot.h"
#include "hintent.h"

namespace {

// About 200 KB: a collection of members, each with the usual resource
// fields, nested status and links, string arrays and object arrays.
std::string document()
{
    std::string s = R"({"@odata.context":"/redfish/v1/$metadata#Collection","@odata.id":"/redfish/v1/Systems/1/Inventory",)"
                    R"("@odata.type":"#Collection.Collection","Name":"Inventory","Members":[)";
    for (int i = 0; i < 330; ++i) {
        const std::string n = std::to_string(i);
        if (i)
            s += ',';
        s += R"({"@odata.id":"/redfish/v1/Systems/1/Inventory/)" + n + R"(","@odata.type":"#Item.v1_2_0.Item",)"
             R"("Id":")" + n + R"(","Name":"Component \")" + n + R"(\" firmware","Version":"2.4.)" + n +
             R"(","SizeBytes":)" + std::to_string(1048576LL * (i + 1)) + R"(,"Ratio":0.)" + n +
             R"(5,"Updateable":true,"Status":{"State":"Enabled","Health":"OK","HealthRollup":null},)"
             R"("RelatedItem":[{"@odata.id":"/redfish/v1/Systems/1"},{"@odata.id":"/redfish/v1/Chassis/1"}],)"
             R"("Tags":["firmware","device-)" + n + R"(","slot\tA"],)"
             R"("Oem":{"Vendor":{"ComponentId":")" + n + R"(","DeviceClass":"a3c1\u00e4","Targets":["t1","t2"],)"
             R"("Details":{"Installed":"2024-01-01T00:00:00Z","Attempts":)" + std::to_string(i % 7) +
             R"(,"Notes":"line\nbreak and a longer descriptive text for padding the record"}}}})";
    }
    s += R"(],"Members@odata.count":330})";
    return s;
}

const std::string& text()
{
    static const std::string t = document();
    return t;
}

void baseline(benchmark::State& state)
{
    const std::string& t = text();
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    for (auto _ : state) {
        Json::Reader reader;
        Json::Value root;
        reader.parse(t.data(), t.data() + t.size(), root, false);
        std::string out = Json::writeString(wb, root);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(baseline)->Name("JsonTree/Baseline")->Unit(benchmark::kMicrosecond);

void hintent(benchmark::State& state)
{
    const QString t = QString::fromStdString(text());
    if (!CHIntent::toHIntentFromJson(t)) {
        state.SkipWithError("document not read");
        return;
    }
    for (auto _ : state) {
        HSharedPtr tree = CHIntent::toHIntentFromJson(t);
        QString out = tree->toJsonFromHIntent();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}
BENCHMARK(hintent)->Name("JsonTree/HIntent")->Unit(benchmark::kMicrosecond);

} // namespace

KAV_BENCHMARK_MAIN(false)
