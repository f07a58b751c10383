/*
 * Writes the command-line tool's usage and help text to a stream the caller picks. The text sits
 * in two constant strings: a short synopsis that both printing functions begin with, and the long
 * body that only the full help adds. The functions keep no state, can be called in either order,
 * and neither flush nor close the stream. The text is fixed at compile time and nothing here
 * derives it from the commands, so a change to an option, key, column or exit status has to be
 * carried over by hand.
 */
#include <cstdio>

#include "tools/Commands.h"

namespace {

// Shared by both functions, so an edit here changes the short and the full text alike. The later
// lines are indented by seven spaces, the length of "usage: ", so that the forms line up. The last
// newline is needed because fputs adds none and more text follows directly.
constexpr char kSynopsis[] =
    "usage: halvane info FILE [--json]\n"
    "       halvane samples FILE [--track N]\n"
    "       halvane --help | halvane COMMAND --help\n";

// One string: the compiler joins the adjacent literals with nothing between them, so each line has
// to carry its own \n. The leading empty line sets the body apart from the synopsis printed before
// it. A backslash meant for the reader is doubled: \\xNN prints as \xNN, while a single one would
// start a hexadecimal escape and not compile. The "all ones" examples are the largest unsigned
// values of 32 and 16 bits, 4294967295 and 65535.
constexpr char kHelp[] =
    "\n"
    "Reads a QuickTime or MPEG-4 movie file (.mov, .mp4, .m4a, .3gp, ...) with the\n"
    "filter's own parser and reports what it finds. FILE is a path in UTF-8.\n"
    "\n"
    "Commands:\n"
    "  info FILE [--json]\n"
    "      The movie and each of its tracks, in file order: kind, handler, sample\n"
    "      format, codec class with its name, H.264 profile and level, duration,\n"
    "      time scale, sample count and sizes, bit rate, frame rate, picture size,\n"
    "      channels, sample size and sample rate, and which tracks are the chosen\n"
    "      video and audio track (the ones the filter streams).\n"
    "      --json  One JSON object instead, with the keys:\n"
    "                file    FILE as given\n"
    "                movie   the movie record: audio_tracks, video_tracks,\n"
    "                        other_tracks, movie_duration, movie_width and\n"
    "                        movie_height (0: known only to a decoding session),\n"
    "                        track_count, visual_profile_level and\n"
    "                        audio_profile_level (255: none)\n"
    "                video   the video stream record of the chosen video track:\n"
    "                        track_id, duration, track_width, track_height, kind,\n"
    "                        handler_type, bit_rate, sample_count, format,\n"
    "                        picture_width, picture_height, frame_rate,\n"
    "                        video_codec_class, video_codec_name, profile,\n"
    "                        profile_name, level; null without a video track\n"
    "                audio   the audio stream record of the chosen audio track:\n"
    "                        track_id, duration, track_width, track_height, kind,\n"
    "                        handler_type, bit_rate, sample_count, format,\n"
    "                        channel_count, sample_size, sample_rate,\n"
    "                        audio_codec_class, audio_codec_name,\n"
    "                        fixed_sample_size; null without an audio track\n"
    "                tracks  one object per track in file order: index, kind\n"
    "                        (\"video\", \"audio\", \"other\" or \"unknown\"), track_id,\n"
    "                        handler_type, duration, time_scale, sample_count,\n"
    "                        bit_rate, track_width, track_height,\n"
    "                        max_sample_size, total_sample_bytes,\n"
    "                        fixed_sample_size, chosen (true or false), and for\n"
    "                        video and audio tracks the fields of their records\n"
    "                        (audio tracks add sound_description_version,\n"
    "                        samples_per_packet, bytes_per_packet,\n"
    "                        bytes_per_frame and bytes_per_sample)\n"
    "              Durations are in 100-ns units, -1 when unknown; bit rates in\n"
    "              bits per second; frame rates in frames per second. Numbers\n"
    "              that the file does not give are all ones in their width\n"
    "              (4294967295, 65535; -1 for sizes in floating point).\n"
    "              Four-character codes are strings of their four characters,\n"
    "              other bytes written as \\xNN.\n"
    "\n"
    "  samples FILE [--track N]\n"
    "      One CSV line per sample of a track, after the header line\n"
    "        index,offset,size,dts,duration,sync\n"
    "      index     0-based sample number\n"
    "      offset    where the sample starts in the file, in bytes\n"
    "      size      the sample's size in bytes\n"
    "      dts       its decode time, in the track's time scale (units per second:\n"
    "                time_scale in the info output)\n"
    "      duration  its duration, in the same units\n"
    "      sync      1 for a sync sample (key frame), else 0\n"
    "      Sound tracks whose samples are stored in packets list one line per\n"
    "      packet.\n"
    "      --track N, --track=N  The track with index N (0-based, in file\n"
    "              order, as listed by info). Default: the chosen video track,\n"
    "              else the chosen audio track.\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print this text and exit, also after a command.\n"
    "  --          End of the options: a FILE after it may begin with '-'.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the output could not be written\n"
    "  2  a bad command line (usage on stderr), or FILE cannot be opened or read\n"
    "     as a movie, or has no such track: one line on stderr names the file\n"
    "     and the reason\n";

}  // namespace

// The short form: three synopsis lines and one pointing to the full help, four in all, so that an
// error message printed beside it stays in view.
void PrintUsage(FILE* out) {
  std::fputs(kSynopsis, out);
  std::fputs("Run 'halvane --help' for the commands and their output.\n", out);
}

// The synopsis has to go first, since the body opens with the empty line that separates the two.
void PrintHelp(FILE* out) {
  std::fputs(kSynopsis, out);
  // fputs takes the text literally, so a percent sign added to the help would need no doubling, as
  // it would in a printf format.
  std::fputs(kHelp, out);
}
