/*
 * Checks the tables from codec ID to codec name for video, audio and subtitles against the linked
 * libavcodec, in both directions. The CodecTable tests walk each table and ask the library for a
 * decoder of every entry, while EveryDecoderIsListed walks the library's decoders and looks each
 * one up in the table of its medium.
 */
#include "Host/ConfInt/CodecMaps.h"

#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Yoruna {
namespace Conf {
namespace {

struct TableCase {
    const char* label;
    const CodecsMap& (*table)();
    AVMediaType media;
    AVCodecID knownId;
    const char* knownName;
};

class CodecTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(CodecTable, HoldsTheLinkedDecodersOfItsMedia) {
    const TableCase& c = GetParam();
    const CodecsMap& table = c.table();
    const CodecsMap::const_iterator known = table.find(c.knownId);
    ASSERT_NE(table.end(), known);
    EXPECT_EQ(c.knownName, known->second);
    for (const CodecsMap::value_type& entry : table) {
        const AVCodecID id = static_cast<AVCodecID>(entry.first);
        const AVCodec* decoder = avcodec_find_decoder(id);
        // Stops the test before a null decoder is dereferenced in the next check.
        ASSERT_NE(nullptr, decoder) << entry.second;
        EXPECT_EQ(c.media, decoder->type) << entry.second;
        // The table holds the name of the codec, not that of a particular decoder, which can
        // differ.
        EXPECT_EQ(avcodec_get_name(id), entry.second);
    }
    // A second call has to return the same object, so references and iterators into a table stay
    // usable between calls.
    EXPECT_EQ(&table, &c.table());
}

INSTANTIATE_TEST_SUITE_P(
    Media, CodecTable,
    ::testing::Values(
        TableCase{"Video", GetFFVideoCodecsMap, AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, "h264"},
        TableCase{"Audio", GetFFAudioCodecsMap, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, "aac"},
        TableCase{"Subtitle", GetFFSubtitleCodecsMap, AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP,
                  "subrip"}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

TEST(CodecTables, EveryDecoderIsListed) {
    // av_codec_iterate keeps its position here; it starts from null and returns null after the
    // last codec.
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        // The library lists encoders in the same sequence.
        if (!av_codec_is_decoder(codec)) {
            continue;
        }
        const CodecsMap* table = codec->type == AVMEDIA_TYPE_VIDEO      ? &GetFFVideoCodecsMap()
                                 : codec->type == AVMEDIA_TYPE_AUDIO    ? &GetFFAudioCodecsMap()
                                 : codec->type == AVMEDIA_TYPE_SUBTITLE ? &GetFFSubtitleCodecsMap()
                                                                        : nullptr;
        // Decoders of other media have no table and are passed over.
        if (table != nullptr) {
            // Several decoders can share one codec ID; they all meet in its single entry.
            EXPECT_EQ(1u, table->count(codec->id)) << codec->name;
        }
    }
    EXPECT_EQ(0u, GetFFVideoCodecsMap().count(AV_CODEC_ID_AAC));
}

}  // namespace
}  // namespace Conf
}  // namespace Yoruna
