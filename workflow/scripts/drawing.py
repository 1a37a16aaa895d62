"""A small drawing of lines, dots and text in pixels, written as SVG (text
stays text) and as PNG (through Pillow). Both come from the same list of
shapes, so the two files show the same plot; neither has a date or a random
id, so the same drawing gives the same bytes.

Text is placed by the middle of its line height; its width, which the layout
needs before anything is drawn, is estimated from the font size."""

import math

# DejaVu Sans, the font the PNG is drawn with where it is installed, averages
# about this many font sizes per letter.
LETTER_WIDTH = 0.6
# Pillow looks the file up among the system's fonts (Debian: fonts-dejavu-core).
FONT_FILES = ("DejaVuSans.ttf",)
FONT_FAMILY = "DejaVu Sans, Arial, Helvetica, sans-serif"


def text_width(text, size):
    return LETTER_WIDTH * size * len(text)


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def number(value):
    return f"{value:.2f}".rstrip("0").rstrip(".")


class Drawing:
    def __init__(self, width, height):
        self.width, self.height = int(math.ceil(width)), int(math.ceil(height))
        self.shapes = []

    def line(self, x1, y1, x2, y2, color="black", width=1.0, dash=None):
        self.shapes.append(("line", x1, y1, x2, y2, color, width, dash))

    def dot(self, x, y, radius, color="black"):
        self.shapes.append(("dot", x, y, radius, color))

    def rectangle(self, x1, y1, x2, y2, color="black", width=1.0):
        """The outline of a rectangle."""
        self.shapes.append(("rectangle", x1, y1, x2, y2, color, width))

    def text(self, x, y, text, size=10, color="black", anchor="start", vertical=False):
        """anchor: where x is along the text, start, middle or end; vertical:
        turned a quarter to read upwards."""
        self.shapes.append(("text", x, y, text, size, color, anchor, vertical))

    def svg(self):
        parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.width}" height="{self.height}" '
                 f'viewBox="0 0 {self.width} {self.height}" font-family="{FONT_FAMILY}">\n',
                 f'<rect width="{self.width}" height="{self.height}" fill="white"/>\n']
        for shape in self.shapes:
            kind = shape[0]
            if kind == "line":
                _, x1, y1, x2, y2, color, width, dash = shape
                dashes = f' stroke-dasharray="{number(4 * width)},{number(3 * width)}"' if dash else ""
                parts.append(f'<line x1="{number(x1)}" y1="{number(y1)}" x2="{number(x2)}" y2="{number(y2)}" '
                             f'stroke="{color}" stroke-width="{number(width)}"{dashes}/>\n')
            elif kind == "dot":
                _, x, y, radius, color = shape
                parts.append(f'<circle cx="{number(x)}" cy="{number(y)}" r="{number(radius)}" fill="{color}"/>\n')
            elif kind == "rectangle":
                _, x1, y1, x2, y2, color, width = shape
                parts.append(f'<rect x="{number(min(x1, x2))}" y="{number(min(y1, y2))}" '
                             f'width="{number(abs(x2 - x1))}" height="{number(abs(y2 - y1))}" fill="none" '
                             f'stroke="{color}" stroke-width="{number(width)}"/>\n')
            else:
                _, x, y, text, size, color, anchor, vertical = shape
                # the baseline 0.35 of the size below the middle of the line
                baseline_x, baseline_y = (x + 0.35 * size, y) if vertical else (x, y + 0.35 * size)
                turn = f' transform="rotate(-90 {number(baseline_x)} {number(baseline_y)})"' if vertical else ""
                parts.append(f'<text x="{number(baseline_x)}" y="{number(baseline_y)}" font-size="{number(size)}" '
                             f'fill="{color}" text-anchor="{anchor}"{turn}>{xml_text(text)}</text>\n')
        parts.append("</svg>\n")
        return "".join(parts)

    def write_svg(self, path):
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(self.svg())

    def write_png(self, path):
        from PIL import Image, ImageDraw, ImageFont

        fonts = {}

        def font(size):
            size = max(1, round(size))
            if size not in fonts:
                fonts[size] = None
                for name in FONT_FILES:
                    try:
                        fonts[size] = ImageFont.truetype(name, size)
                        break
                    except OSError:
                        continue
                if fonts[size] is None:
                    fonts[size] = ImageFont.load_default()
            return fonts[size]

        image = Image.new("RGB", (self.width, self.height), "white")
        draw = ImageDraw.Draw(image)
        for shape in self.shapes:
            kind = shape[0]
            if kind == "line":
                _, x1, y1, x2, y2, color, width, dash = shape
                thickness = max(1, round(width))
                if not dash:
                    draw.line((x1, y1, x2, y2), fill=color, width=thickness)
                    continue
                length = math.hypot(x2 - x1, y2 - y1)
                on, off = 4 * width, 3 * width
                start = 0.0
                while start < length:
                    end = min(length, start + on)
                    draw.line((x1 + (x2 - x1) * start / length, y1 + (y2 - y1) * start / length,
                               x1 + (x2 - x1) * end / length, y1 + (y2 - y1) * end / length),
                              fill=color, width=thickness)
                    start = end + off
            elif kind == "dot":
                _, x, y, radius, color = shape
                draw.ellipse((x - radius, y - radius, x + radius, y + radius), fill=color)
            elif kind == "rectangle":
                _, x1, y1, x2, y2, color, width = shape
                draw.rectangle((min(x1, x2), min(y1, y2), max(x1, x2), max(y1, y2)), outline=color,
                               width=max(1, round(width)))
            else:
                _, x, y, text, size, color, anchor, vertical = shape
                face = font(size)
                left, top, right, bottom = face.getbbox(text)
                _, line_top, _, line_bottom = face.getbbox("Hg")
                width = right - left
                along = {"start": 0, "middle": width / 2, "end": width}[anchor]
                if not vertical:
                    draw.text((x - along - left, y - (line_top + line_bottom) / 2), text, font=face, fill=color)
                    continue
                piece = Image.new("L", (max(1, right), max(1, line_bottom)), 0)
                ImageDraw.Draw(piece).text((0, 0), text, font=face, fill=255)
                piece = piece.rotate(90, expand=True)
                # after the turn the text reads upwards: its start is at the bottom
                place = (round(x - (line_top + line_bottom) / 2), round(y + along - piece.height + left))
                image.paste(Image.new("RGB", piece.size, color), place, piece)
        with open(path, "wb") as stream:
            image.save(stream, format="PNG", optimize=False, compress_level=6)
        return path

