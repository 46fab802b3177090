// The PC speaker (see pcspk.cpp); no board attaches it.
#pragma once

struct AudioState;
struct PITState;

void pcspk_init(PITState *pit);
// 0, or -1 without an audio state or a voice.
int pcspk_audio_init(AudioState *audio);
