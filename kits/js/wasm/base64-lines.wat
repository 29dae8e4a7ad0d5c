;; Decodes Base64 in the host's lines, 16 characters at a step, for the page client
;; (tessavinbundle-client.js keeps the module's bytes; kits/js/wasm/build.mjs writes them there
;; again after a change here).
;;
;; lines(in, end, out): decodes whole lines from in up to end, each 76 characters of the
;; Base64 alphabet followed by an escaped line break (the two bytes \ and n), 57 bytes per line
;; from out, plus up to 4 bytes past the last that the caller overwrites. Returns where it
;; stopped: at the first line that is not whole or not of that form, which the caller's own
;; loop then takes.
;;
;; Each step takes 16 characters: their high and low nibbles look up whether they are of the
;; alphabet (both lookups share a bit only for a character that is not) and the offset from
;; character to sextet ("/" apart, which shares its high nibble with "+"); the four sextets of
;; each 32-bit lane are joined and the 12 bytes moved to the front. The fifth step of a line
;; overlaps the fourth (characters 60 to 75), so that a line is five whole steps.
(module
  (memory (export "memory") 32)
  (global $lo v128 (v128.const i8x16 0x15 0x11 0x11 0x11 0x11 0x11 0x11 0x11 0x11 0x11 0x13 0x1A 0x1B 0x1B 0x1B 0x1A))
  (global $high v128 (v128.const i8x16 0x10 0x10 0x01 0x02 0x04 0x08 0x04 0x08 0x10 0x10 0x10 0x10 0x10 0x10 0x10 0x10))
  (global $roll v128 (v128.const i8x16 0 16 19 4 -65 -65 -71 -71 0 0 0 0 0 0 0 0))
  (global $nibble v128 (v128.const i8x16 15 15 15 15 15 15 15 15 15 15 15 15 15 15 15 15))
  (global $slash v128 (v128.const i8x16 47 47 47 47 47 47 47 47 47 47 47 47 47 47 47 47))
  (global $byte v128 (v128.const i32x4 0xff 0xff 0xff 0xff))
  (global $pack v128 (v128.const i8x16 2 1 0 6 5 4 10 9 8 14 13 12 255 255 255 255))
  (func (export "lines") (param $in i32) (param $end i32) (param $out i32) (result i32)
    (local $v v128) (local $hi v128) (local $s v128) (local $bad v128)
    (block $done
      (loop $next
        (br_if $done (i32.gt_s (i32.add (local.get $in) (i32.const 78)) (local.get $end)))
        (br_if $done (i32.ne (i32.load16_u offset=76 (local.get $in)) (i32.const 0x6e5c)))
        (local.set $bad (v128.const i64x2 0 0))

        (local.set $v (v128.load offset=0 (local.get $in)))
        (local.set $hi (i8x16.shr_u (local.get $v) (i32.const 4)))
        (local.set $bad (v128.or (local.get $bad)
          (v128.and (i8x16.swizzle (global.get $lo) (v128.and (local.get $v) (global.get $nibble)))
                    (i8x16.swizzle (global.get $high) (local.get $hi)))))
        (local.set $s (i8x16.add (local.get $v)
          (i8x16.swizzle (global.get $roll) (i8x16.add (local.get $hi) (i8x16.eq (local.get $v) (global.get $slash))))))
        (v128.store offset=0 (local.get $out)
          (i8x16.swizzle
            (v128.or
              (v128.or (i32x4.shl (v128.and (local.get $s) (global.get $byte)) (i32.const 18))
                       (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 8)) (global.get $byte)) (i32.const 12)))
              (v128.or (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 16)) (global.get $byte)) (i32.const 6))
                       (i32x4.shr_u (local.get $s) (i32.const 24))))
            (global.get $pack)))

        (local.set $v (v128.load offset=16 (local.get $in)))
        (local.set $hi (i8x16.shr_u (local.get $v) (i32.const 4)))
        (local.set $bad (v128.or (local.get $bad)
          (v128.and (i8x16.swizzle (global.get $lo) (v128.and (local.get $v) (global.get $nibble)))
                    (i8x16.swizzle (global.get $high) (local.get $hi)))))
        (local.set $s (i8x16.add (local.get $v)
          (i8x16.swizzle (global.get $roll) (i8x16.add (local.get $hi) (i8x16.eq (local.get $v) (global.get $slash))))))
        (v128.store offset=12 (local.get $out)
          (i8x16.swizzle
            (v128.or
              (v128.or (i32x4.shl (v128.and (local.get $s) (global.get $byte)) (i32.const 18))
                       (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 8)) (global.get $byte)) (i32.const 12)))
              (v128.or (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 16)) (global.get $byte)) (i32.const 6))
                       (i32x4.shr_u (local.get $s) (i32.const 24))))
            (global.get $pack)))

        (local.set $v (v128.load offset=32 (local.get $in)))
        (local.set $hi (i8x16.shr_u (local.get $v) (i32.const 4)))
        (local.set $bad (v128.or (local.get $bad)
          (v128.and (i8x16.swizzle (global.get $lo) (v128.and (local.get $v) (global.get $nibble)))
                    (i8x16.swizzle (global.get $high) (local.get $hi)))))
        (local.set $s (i8x16.add (local.get $v)
          (i8x16.swizzle (global.get $roll) (i8x16.add (local.get $hi) (i8x16.eq (local.get $v) (global.get $slash))))))
        (v128.store offset=24 (local.get $out)
          (i8x16.swizzle
            (v128.or
              (v128.or (i32x4.shl (v128.and (local.get $s) (global.get $byte)) (i32.const 18))
                       (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 8)) (global.get $byte)) (i32.const 12)))
              (v128.or (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 16)) (global.get $byte)) (i32.const 6))
                       (i32x4.shr_u (local.get $s) (i32.const 24))))
            (global.get $pack)))

        (local.set $v (v128.load offset=48 (local.get $in)))
        (local.set $hi (i8x16.shr_u (local.get $v) (i32.const 4)))
        (local.set $bad (v128.or (local.get $bad)
          (v128.and (i8x16.swizzle (global.get $lo) (v128.and (local.get $v) (global.get $nibble)))
                    (i8x16.swizzle (global.get $high) (local.get $hi)))))
        (local.set $s (i8x16.add (local.get $v)
          (i8x16.swizzle (global.get $roll) (i8x16.add (local.get $hi) (i8x16.eq (local.get $v) (global.get $slash))))))
        (v128.store offset=36 (local.get $out)
          (i8x16.swizzle
            (v128.or
              (v128.or (i32x4.shl (v128.and (local.get $s) (global.get $byte)) (i32.const 18))
                       (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 8)) (global.get $byte)) (i32.const 12)))
              (v128.or (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 16)) (global.get $byte)) (i32.const 6))
                       (i32x4.shr_u (local.get $s) (i32.const 24))))
            (global.get $pack)))

        (local.set $v (v128.load offset=60 (local.get $in)))
        (local.set $hi (i8x16.shr_u (local.get $v) (i32.const 4)))
        (local.set $bad (v128.or (local.get $bad)
          (v128.and (i8x16.swizzle (global.get $lo) (v128.and (local.get $v) (global.get $nibble)))
                    (i8x16.swizzle (global.get $high) (local.get $hi)))))
        (local.set $s (i8x16.add (local.get $v)
          (i8x16.swizzle (global.get $roll) (i8x16.add (local.get $hi) (i8x16.eq (local.get $v) (global.get $slash))))))
        (v128.store offset=45 (local.get $out)
          (i8x16.swizzle
            (v128.or
              (v128.or (i32x4.shl (v128.and (local.get $s) (global.get $byte)) (i32.const 18))
                       (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 8)) (global.get $byte)) (i32.const 12)))
              (v128.or (i32x4.shl (v128.and (i32x4.shr_u (local.get $s) (i32.const 16)) (global.get $byte)) (i32.const 6))
                       (i32x4.shr_u (local.get $s) (i32.const 24))))
            (global.get $pack)))
        (br_if $done (v128.any_true (local.get $bad)))
        (local.set $in (i32.add (local.get $in) (i32.const 78)))
        (local.set $out (i32.add (local.get $out) (i32.const 57)))
        (br $next)))
    (local.get $in))
)
