// OpenAL Soft, opened when the mixer starts (see dynlib.h). Only the
// functions the mixer calls are forwarded; the loopback extension is reached
// through alcGetProcAddress as before.
#include <AL/al.h>
#include <AL/alc.h>

#include "engine/platform/dynlib.h"

// Binds the forwarder to OpenAL Soft, and the failure values make a missing library look like a
// failing device: alcCreateContext gives null, alcMakeContextCurrent and both extension checks
// give false, the proc-address lookups give null so the loopback extension is not found,
// alGetEnumValue gives 0, and alGetError reports AL_INVALID_OPERATION, so an error check after any
// call sees a failure rather than AL_NO_ERROR.
#define AL_FORWARD(ret, name, params, args, fail) DYNLIB_FORWARD(dynlib_openal, ret, name, params, args, fail)

// The void calls return nothing on failure and write nothing: alGenBuffers and alGenSources leave
// the caller's name arrays as they were, and alGetSourcef and alGetSourcei leave *value unwritten,
// so callers that start those outputs at a known value see it unchanged.
AL_FORWARD(void, alBufferData, (ALuint buffer, ALenum format, const ALvoid* data, ALsizei size, ALsizei freq),
           (buffer, format, data, size, freq), )
AL_FORWARD(void, alDeleteBuffers, (ALsizei n, const ALuint* buffers), (n, buffers), )
AL_FORWARD(void, alDeleteSources, (ALsizei n, const ALuint* sources), (n, sources), )
AL_FORWARD(void, alGenBuffers, (ALsizei n, ALuint* buffers), (n, buffers), )
AL_FORWARD(void, alGenSources, (ALsizei n, ALuint* sources), (n, sources), )
AL_FORWARD(ALenum, alGetEnumValue, (const ALchar* name), (name), 0)
AL_FORWARD(ALenum, alGetError, (void), (), AL_INVALID_OPERATION)
AL_FORWARD(void*, alGetProcAddress, (const ALchar* name), (name), nullptr)
AL_FORWARD(void, alGetSourcef, (ALuint source, ALenum param, ALfloat* value), (source, param, value), )
AL_FORWARD(void, alGetSourcei, (ALuint source, ALenum param, ALint* value), (source, param, value), )
AL_FORWARD(ALboolean, alIsExtensionPresent, (const ALchar* name), (name), AL_FALSE)
AL_FORWARD(void, alListenerf, (ALenum param, ALfloat value), (param, value), )
AL_FORWARD(void, alSource3f, (ALuint source, ALenum param, ALfloat a, ALfloat b, ALfloat c),
           (source, param, a, b, c), )
AL_FORWARD(void, alSourcePause, (ALuint source), (source), )
AL_FORWARD(void, alSourcePlay, (ALuint source), (source), )
AL_FORWARD(void, alSourceQueueBuffers, (ALuint source, ALsizei n, const ALuint* buffers), (source, n, buffers), )
AL_FORWARD(void, alSourceStop, (ALuint source), (source), )
AL_FORWARD(void, alSourceUnqueueBuffers, (ALuint source, ALsizei n, ALuint* buffers), (source, n, buffers), )
AL_FORWARD(void, alSourcef, (ALuint source, ALenum param, ALfloat value), (source, param, value), )
AL_FORWARD(void, alSourcei, (ALuint source, ALenum param, ALint value), (source, param, value), )
AL_FORWARD(ALCboolean, alcCloseDevice, (ALCdevice * device), (device), ALC_FALSE)
AL_FORWARD(ALCcontext*, alcCreateContext, (ALCdevice * device, const ALCint* attrs), (device, attrs), nullptr)
AL_FORWARD(void, alcDestroyContext, (ALCcontext * context), (context), )
AL_FORWARD(void, alcGetIntegerv, (ALCdevice * device, ALCenum param, ALCsizei size, ALCint* values),
           (device, param, size, values), )
AL_FORWARD(void*, alcGetProcAddress, (ALCdevice * device, const ALCchar* name), (device, name), nullptr)
AL_FORWARD(ALCboolean, alcIsExtensionPresent, (ALCdevice * device, const ALCchar* name), (device, name), ALC_FALSE)
AL_FORWARD(ALCboolean, alcMakeContextCurrent, (ALCcontext * context), (context), ALC_FALSE)
