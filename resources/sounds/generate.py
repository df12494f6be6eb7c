#!/usr/bin/env python3
"""Writes the feedback sound themes: for each theme a folder with dictation-start.wav,
dictation-stop.wav and error.wav, and silence.wav beside them (the keep-awake loop).

The cues are short enveloped tones: start rises, stop falls, error is two low notes. Each theme has
its own pitch and timbre. Run it from anywhere; it writes next to itself. Deterministic output."""
import math
import pathlib
import struct
import wave

RATE = 22050
HERE = pathlib.Path(__file__).resolve().parent

# name: (base frequency in Hz, harmonic weights, decay per second, loudness)
THEMES = {
    "deep": (220.0, (1.0, 0.5, 0.25), 9.0, 0.55),
    "hush": (440.0, (1.0, 0.15), 14.0, 0.35),
    "glass": (880.0, (1.0, 0.0, 0.3, 0.0, 0.15), 10.0, 0.40),
    "flow": (523.25, (1.0, 0.35), 7.0, 0.40),
    "quiet": (392.0, (1.0,), 18.0, 0.25),
    "wood": (330.0, (1.0, 0.6, 0.4, 0.2), 28.0, 0.55),
    "felt": (294.0, (1.0, 0.2, 0.1), 22.0, 0.45),
}


def note(freq, seconds, harmonics, decay, loudness):
    n = int(RATE * seconds)
    attack = int(RATE * 0.004)
    out = []
    for i in range(n):
        t = i / RATE
        env = math.exp(-decay * t) * (min(1.0, i / attack) if attack else 1.0)
        tail = min(1.0, (n - i) / (RATE * 0.01))  # no click at the end
        s = sum(w * math.sin(2 * math.pi * freq * (k + 1) * t) for k, w in enumerate(harmonics))
        out.append(loudness * env * tail * s / sum(harmonics))
    return out


def write(path, samples):
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, round(s * 32767)))) for s in samples))


def main():
    for name, (base, harmonics, decay, loud) in THEMES.items():
        folder = HERE / name
        write(folder / "dictation-start.wav",
              note(base, 0.09, harmonics, decay, loud) + note(base * 1.5, 0.14, harmonics, decay, loud))
        write(folder / "dictation-stop.wav",
              note(base * 1.5, 0.09, harmonics, decay, loud) + note(base, 0.14, harmonics, decay, loud))
        write(folder / "error.wav",
              note(base / 2, 0.12, harmonics, decay * 0.7, loud) + [0.0] * int(RATE * 0.04)
              + note(base / 2 * 0.94, 0.18, harmonics, decay * 0.7, loud))
    write(HERE / "silence.wav", [0.0] * RATE)


if __name__ == "__main__":
    main()
