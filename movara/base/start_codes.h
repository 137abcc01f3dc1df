// The start codes of the system and video layers (00 00 01 xx, read as one
// big-endian 32-bit word) and the stream ids, as the demultiplexer and the
// video decoder both meet them.
#ifndef MOVARA_BASE_START_CODES_H
#define MOVARA_BASE_START_CODES_H

#include <cstdint>

namespace movara::detail {

// Video layer.
constexpr uint32_t kPictureCode = 0x00000100;
constexpr uint32_t kSliceFirstCode = 0x00000101;
constexpr uint32_t kSliceLastCode = 0x000001AF;
constexpr uint32_t kUserDataCode = 0x000001B2;
constexpr uint32_t kSequenceCode = 0x000001B3;
constexpr uint32_t kSequenceErrorCode = 0x000001B4;
constexpr uint32_t kExtensionCode = 0x000001B5;
constexpr uint32_t kSequenceEndCode = 0x000001B7;
constexpr uint32_t kGroupCode = 0x000001B8;

// System layer.
constexpr uint32_t kIsoEndCode = 0x000001B9;
constexpr uint32_t kPackCode = 0x000001BA;
constexpr uint32_t kSystemHeaderCode = 0x000001BB;
constexpr uint32_t kPaddingCode = 0x000001BE;

// Packets of any video (0xE0 to 0xEF, and up to 0xFF as read) and any
// audio stream (0xC0 to 0xFF as read) match these under their masks.
constexpr uint32_t kVideoPacketCode = 0x000001E0;
constexpr uint32_t kVideoPacketMask = 0xFFFFFFE0;
constexpr uint32_t kAudioPacketCode = 0x000001C0;
constexpr uint32_t kAudioPacketMask = 0xFFFFFFC0;

// The last byte of a start code.
constexpr uint8_t CodeByte(uint32_t code) { return static_cast<uint8_t>(code & 0xFF); }

constexpr bool IsSliceCode(uint32_t code) { return code >= kSliceFirstCode && code <= kSliceLastCode; }

// Stream ids: the last byte of a packet's start code.
constexpr uint8_t kSystemStreamId = 0xBB;  // also the pseudo-stream
constexpr uint8_t kAudioStreamId = 0xC0;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kPaddingStreamId = 0xBE;

}  // namespace movara::detail

#endif  // MOVARA_BASE_START_CODES_H
