/*
 * Tests how CloudPrintFileResolver picks download candidates from a cloud print payload for Prusa
 * and Elegoo printers. Each file's name is derived from its URL and its content type from the
 * extension. names renders each candidate as one "key name type" string, so a whole list can be
 * compared in one check.
 */
#include <gtest/gtest.h>

#include "printers/cloud_print_file_resolver.h"

namespace {

QStringList names(const QList<CloudPrintFile>& files) {
    QStringList out;
    for (const auto& f : files)
        out << f.sourceKey + " " + f.fileName + " " + f.contentType;
    return out;
}

TEST(CloudPrintFileResolverTest, CandidatesInKeyOrderWithSafeNames) {
    struct Case {
        const char* payload;
        QStringList prusa;
        QStringList elegoo;
    };
    // Both spellings of the key yield a candidate even when the URL is the same, with gcodeFile
    // first. Names are percent-decoded, unsafe characters become underscores, query and fragment
    // are dropped, and a name with nothing before .gcode becomes print.gcode. Elegoo takes G-code
    // only, while stl_file also counts for Prusa.
    const Case cases[] = {
        {R"({"gcode_file":"https://c.example/a/x.gcode","gcodeFile":" https://c.example/a/x.gcode "})",
         {"gcodeFile x.gcode text/x.gcode", "gcode_file x.gcode text/x.gcode"},
         {"gcodeFile x.gcode text/x.gcode", "gcode_file x.gcode text/x.gcode"}},
        {R"({"gcodeFile":"https://c.example/f/my%20model%20(v2).gcode"})",
         {"gcodeFile my_model__v2_.gcode text/x.gcode"},
         {"gcodeFile my_model__v2_.gcode text/x.gcode"}},
        {R"({"gcodeFile":"https://c.example/f/.gcode?sig=abc/def.stl#frag"})",
         {"gcodeFile print.gcode text/x.gcode"},
         {"gcodeFile print.gcode text/x.gcode"}},
        {R"({"gcodeFile":"https://c.example/f/part.BGCODE","stl_file":"https://c.example/p.bin"})",
         {"gcodeFile part.BGCODE text/x.gcode", "stl_file p.bin application/octet-stream"},
         {}},
        {R"({"stlFile":"https://c.example/model.STL"})", {}, {}},
        {R"({"gcodeFile":"   ","gcode_file":"https://c.example/dir/","stlFile":null})", {}, {}},
        // an encoded slash cannot smuggle a directory into the name
        {R"({"gcodeFile":"https://c.example/f/..%2F..%2Fevil.gcode"})",
         {"gcodeFile evil.gcode text/x.gcode"},
         {"gcodeFile evil.gcode text/x.gcode"}},
        // only web addresses are downloaded
        {R"({"gcodeFile":"file:///etc/passwd.gcode","gcode_file":"ftp://h/x.gcode"})", {}, {}},
        {R"([1,2])", {}, {}},
    };
    for (const auto& c : cases) {
        const Json payload = Json::parse(c.payload);
        EXPECT_EQ(names(CloudPrintFileResolver::prusaCandidates(payload)), c.prusa) << c.payload;
        EXPECT_EQ(names(CloudPrintFileResolver::elegooCandidates(payload)), c.elegoo) << c.payload;
    }
}

TEST(CloudPrintFileResolverTest, UrlIsKeptTrimmedAsGiven) {
    // Surrounding spaces are trimmed, but percent escapes in the URL are kept as given.
    const auto files = CloudPrintFileResolver::prusaCandidates(
        Json::parse(R"({"gcodeFile":"  https://c.example/f/a.gcode?X-Sig=1%2B2  "})"));
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].url, "https://c.example/f/a.gcode?X-Sig=1%2B2");
    EXPECT_EQ(files[0].fileName, "a.gcode");
}

TEST(CloudPrintFileResolverTest, ContentTypeByExtension) {
    // Case and a leading dot don't matter, and only G-code extensions get the text type.
    EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(".gcode"), "text/x.gcode");
    EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(".BGCode"), "text/x.gcode");
    EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension("gcode"), "text/x.gcode");
    EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(".3mf"), "application/octet-stream");
    EXPECT_EQ(CloudPrintFileResolver::contentTypeForExtension(""), "application/octet-stream");
}

} // namespace
