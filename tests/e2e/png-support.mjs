// Reading the window's screenshots: a PNG decoded to RGBA pixels, a region
// cut out of it (saved, so a person can look at it) and the mean colour of
// a rectangle. Only what WebKit's screenshots use: 8-bit RGB or RGBA, not
// interlaced.

import { crc32, deflateSync, inflateSync } from 'node:zlib';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/** {width, height, data} with four bytes a pixel. */
export function decodePng(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG');
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || interlace !== 0 || (colour !== 2 && colour !== 6)) throw new Error(`unsupported PNG (depth ${depth}, colour ${colour})`);
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') idat.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? rows[y * stride + x - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      const add = [0, left, up, (left + up) >> 1, paeth(left, up, corner)][filter];
      rows[y * stride + x] = (line[x] + add) & 0xff;
    }
  }
  const data = Buffer.alloc(width * height * 4, 0xff);
  for (let i = 0; i < width * height; i++) rows.copy(data, i * 4, i * channels, i * channels + channels);
  return { width, height, data };
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])) >>> 0, 0);
  return Buffer.concat([head, body, crc]);
}

/** The region {x, y, width, height} of a decoded image, as a PNG. */
export function cropPng(image, { x, y, width, height }) {
  const x0 = Math.max(0, Math.floor(x));
  const y0 = Math.max(0, Math.floor(y));
  const w = Math.min(image.width - x0, Math.ceil(width));
  const h = Math.min(image.height - y0, Math.ceil(height));
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let row = 0; row < h; row++) {
    image.data.copy(raw, row * (w * 4 + 1) + 1, ((y0 + row) * image.width + x0) * 4, ((y0 + row) * image.width + x0 + w) * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

/** The mean [r, g, b] over the rectangle. */
export function meanColour(image, { x, y, width, height }) {
  const sum = [0, 0, 0];
  let n = 0;
  for (let row = Math.floor(y); row < Math.floor(y + height); row++) {
    for (let col = Math.floor(x); col < Math.floor(x + width); col++) {
      const at = (row * image.width + col) * 4;
      for (let c = 0; c < 3; c++) sum[c] += image.data[at + c];
      n += 1;
    }
  }
  return sum.map((v) => Math.round(v / Math.max(1, n)));
}

export const colourDistance = (a, b) => a.reduce((d, v, i) => d + Math.abs(v - b[i]), 0);

/** The share of the rectangle's pixels farther than `distance` from `colour`. */
export function shareUnlike(image, { x, y, width, height }, colour, distance) {
  let unlike = 0;
  let n = 0;
  for (let row = Math.floor(y); row < Math.floor(y + height); row++) {
    for (let col = Math.floor(x); col < Math.floor(x + width); col++) {
      const at = (row * image.width + col) * 4;
      if (colourDistance([image.data[at], image.data[at + 1], image.data[at + 2]], colour) > distance) unlike += 1;
      n += 1;
    }
  }
  return unlike / Math.max(1, n);
}
