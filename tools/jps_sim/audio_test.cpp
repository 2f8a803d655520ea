/*
 * Checks the WAV helpers against each other. A tone written and then read back must match exactly,
 * and a file patched to claim two channels must be refused with a message that names that count.
 * The fixture names its file by process id and removes it when each test ends.
 */
#include "tools/jps_sim/audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace jps_sim {
namespace {

using namespace std::chrono_literals;

class AudioTest : public testing::Test {
  protected:
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("jps_sim_audio_" + std::to_string(getpid()) + ".wav");
    ~AudioTest() override { std::filesystem::remove(file); }
};

TEST_F(AudioTest, WavRoundTrip) {
    Samples tone = Tone(440, 20ms, 32767);
    ASSERT_EQ(tone.size(), 160u);
    EXPECT_EQ(*std::max_element(tone.begin(), tone.end()), 32767);
    ASSERT_FALSE(WriteWav(file, tone));
    // 44 header bytes plus 160 samples of 2 bytes each.
    EXPECT_EQ(std::filesystem::file_size(file), 44u + 320u);
    Samples back;
    ASSERT_FALSE(ReadWav(file, back));
    EXPECT_EQ(back, tone);
}

TEST_F(AudioTest, RefusesOtherFormatsNamingWhatTheFileHolds) {
    ASSERT_FALSE(WriteWav(file, Samples(8, 0)));
    // Make it claim two channels.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 22 is the low byte of the channel count: the 12-byte RIFF header, the 8-byte chunk
    // header, then the 2-byte format tag.
    f.seekp(22);
    f.put(2);
    f.close();
    Samples back;
    auto error = ReadWav(file, back);
    ASSERT_TRUE(error);
    EXPECT_NE(error.Text().find("2 channel(s)"), std::string::npos) << error.Text();

    // A missing file gives an error too.
    EXPECT_TRUE(ReadWav(file.string() + ".missing", back));
}

}  // namespace
}  // namespace jps_sim
