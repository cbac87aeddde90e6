"""Reading back the videos the recorder writes."""
import imageio.v2 as imageio


def frame_count(path):
    """Frames decoded from the video at `path`: a video that cannot be read
    fails here."""
    reader = imageio.get_reader(str(path))
    try:
        return sum(1 for _ in reader)
    finally:
        reader.close()
