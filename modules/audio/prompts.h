// Voice prompts in the user's language: the language with its saved copy,
// the download of missing prompt files from the prompt-audio storage, and
// playback with fallbacks down to the desktop's system sounds.
#pragma once

// Loads the saved language ("offline_lang.txt" in the prompt folder).
void audio_init_offline_language(void);
// Sets and saves the language ("zh"/"cn", "EN"/"en", "ja", "ko", "es");
// anything else is logged and changes nothing.
void audio_set_language(const char* code);
// The current code: "zh", "EN", "ja", "ko" or "es" (a constant text).
const char* audio_get_language(void);
// Writes the saved copy.
void audio_save_offline_language(void);
// "zh" <-> "EN"; the code now current.
const char* audio_toggle_cn_en(void);

// Fetches every missing prompt and driving-level file of every language;
// blocking.
void download_audio_files(void);
// One missing file of a non-Chinese language.
void download_lang_audio(const char* code, const char* file);

// Plays one prompt in the current language, falling back to the Chinese
// file and then to a system sound; blocking.
void play_audio_file(const char* file);
// Plays one file with the first player that works.
bool try_play_filepath(const char* path);

constexpr int kDrivingLevels = 30;

// Tests only: the time a connection, one file and one download pass may
// take (0: the built-in 5 s, 15 s and 20 s); a file's limit also bounds
// how long it may stall (built in: 8 s).
void prompts_set_time_limits_for_test(long connect_ms, long file_ms, long pass_ms);
