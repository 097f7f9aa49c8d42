// ENGINE_BENCH_TEST: BenchTest for engine code: no developer settings are read and every
// posted message is recorded (m_messages).
#pragma once

#include <zofos/cfg.h>

#include "support/bench_fixture.h"
#include "support/message_recorder.h"

namespace tamsel::testing {

class ENGINE_BENCH_TEST : public BenchTest {
  protected:
    CFG_SCOPED_OVERRIDE m_settings;
    MESSAGE_RECORDER m_messages;
};

}  // namespace tamsel::testing
