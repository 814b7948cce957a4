// No sound device for the build's eSpeak NG readers (the lexicon generator
// and its check). eSpeak NG sets up its sound output at initialisation
// whatever the output mode asked for: Debian's build asks pcaudio for a
// device, and pcaudio connects to PulseAudio, which writes ~/.config/pulse
// and a /tmp/pulse-* folder on a machine without a sound server and opens a
// playback stream on a desktop, in the middle of a build. The readers
// synthesise into a callback only and never play a sound, so this program
// defines pcaudio's entry itself and answers that there is no device, as
// pcaudio does on a machine without sound; the dynamic linker takes this
// definition for the whole process.

struct audio_object;

extern "C" __attribute__((visibility("default"))) audio_object* create_audio_device_object(const char* /*device*/,
                                                                                           const char* /*application*/,
                                                                                           const char* /*description*/) {
    return nullptr;
}
