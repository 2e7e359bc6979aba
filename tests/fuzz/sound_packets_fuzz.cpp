// libFuzzer target: the sound packets peers send. Each datagram record (FuzzScenario.h) is read
// as ProcessRemoteAudio reads it: parsed, put in order, and every playable block decoded with
// G.729 when it has a block's length.
#include <array>
#include <cstdlib>

#include "client/media/SoundPackets.h"
#include "client/media/SpeechCodec.h"
#include "tests/fuzz/FuzzScenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AudioReorder reorder;
    std::span<const uint8_t> rest(data, size);
    std::array<uint8_t, 960> pcm{};
    while (auto r = fuzz::NextRecord(rest)) {
        const auto block = ParseAudioPacket(r->bytes);
        if (!block) continue;
        if (block->data.empty() || block->data.size() > kMaxCodedBlock ||
            block->data.data() + block->data.size() > r->bytes.data() + r->bytes.size())
            std::abort();
        if (r->selector & 1) reorder.Clear();
        reorder.Add(block->sequence, block->data);
        for (const auto& b : reorder.TakePlayable()) {
            if (SpeechCodec::Instance().Decode(b.data, pcm) == pcm.size())
                (void)LevelMeterPosition(PeakLevel(pcm));
        }
    }
    return 0;
}
