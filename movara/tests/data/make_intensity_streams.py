#!/usr/bin/env python3
# Makes the small intensity-stereo layer III streams of this folder: random
# spectra coded with Huffman table 1, the right channel silent above a few
# lines so that its scale factors act as intensity positions. The
# references are mpg123's decodes (mpg123 -q -s --no-gapless IN > OUT).
#   make_intensity_streams.py DIR
import random, sys

class W:
    def __init__(s): s.bits=[]
    def put(s,v,n):
        for i in range(n-1,-1,-1): s.bits.append((v>>i)&1)
    def bytes(s):
        b=s.bits+[0]*((-len(s.bits))%8)
        return bytes(int(''.join(map(str,b[i:i+8])),2) for i in range(0,len(b),8))

T1={(0,0):('1'),(0,1):('001'),(1,0):('01'),(1,1):('000')}
def huff(w, vals):
    for i in range(0,len(vals),2):
        x,y=abs(vals[i]),abs(vals[i+1])
        for c in T1[(x,y)]: w.put(int(c),1)
        if x: w.put(1 if vals[i]<0 else 0,1)
        if y: w.put(1 if vals[i+1]<0 else 0,1)

# 24 kHz, long blocks, intensity only; positions never the largest value of
# their slen nor 7 (decoders differ on which of those mean "not coded").
def lsf_long():
    out=bytearray()
    for fr in range(12):
        # main data: ch0 scale factors none (sfc 0), huffman pairs
        h=W(); nz=random.randint(20,200)
        for i in range(nz):
            x,y=random.randint(0,1),random.randint(0,1)
            for c in T1[(x,y)]: h.put(int(c),1)
            if x: h.put(random.randint(0,1),1)
            if y: h.put(random.randint(0,1),1)
        p0=len(h.bits)
        iscale=random.randint(0,1)
        sl=random.choice([(3,3,3),(2,3,1),(1,2,4),(4,1,2)])
        x=sl[0]*36+sl[1]*6+sl[2]; sfc1=(x<<1)|iscale
        r=W()
        counts=[7,7,7]
        for p in range(3):
            for i in range(counts[p]):
                # Never the largest value of the slen, nor 7: decoders differ on
                # which of those mark a band as not intensity-coded.
                v=random.choice([q for q in range((1<<sl[p])-1) if q!=7] or [0]); r.put(v,sl[p])
        p1=len(r.bits)
        s=W()
        s.put(0,8); s.put(0,2)
        gg=random.randint(165,172)
        for ch,(p23,bv,g,sfc) in enumerate([(p0,nz,gg,0),(p1,0,150,sfc1)]):
            s.put(p23,12); s.put(bv,9); s.put(g,8); s.put(sfc,9); s.put(0,1)
            s.put(1 if ch==0 else 0,5); s.put(1 if ch==0 else 0,5); s.put(1 if ch==0 else 0,5)
            s.put(15,4); s.put(7,3); s.put(0,1); s.put(0,1)
        main=W(); main.bits=h.bits+r.bits
        body=s.bytes()+main.bytes()
        size=192
        assert len(body)<=size-4, len(body)
        frame=bytes([0xFF,0xF3,0x84,0x50])+body+bytes(size-4-len(body))
        out+=frame
    return bytes(out)

# 24 kHz, short blocks, intensity only; a few right-channel lines in some
# windows move that window's intensity bound.
def lsf_short():
    out=bytearray()
    for fr in range(12):
        nz=random.randint(60,200)*2
        left=[random.choice([0,1,-1]) for _ in range(nz)]
        h=W(); huff(h,left); p0=len(h.bits)
        # right: scale factors (slen 3,3,3: table 3 short {12,12,12}), positions 0..6
        iscale=random.randint(0,1)
        x=3*36+3*6+3; sfc1=(x<<1)|iscale
        r=W()
        for i in range(36): r.put(random.randint(0,6),3)
        # right huffman: a few nonzero lines inside the first 96 lines
        rv=[0]*96
        for _ in range(random.randint(0,3)): rv[random.randrange(96)]=random.choice([1,-1])
        huff(r,rv); p1=len(r.bits)
        s=W(); s.put(0,8); s.put(0,2)
        gg=random.randint(165,172)
        for ch,(p23,bv,g,sfc) in enumerate([(p0,nz//2,gg,0),(p1,48,gg,sfc1)]):
            s.put(p23,12); s.put(bv,9); s.put(g,8); s.put(sfc,9); s.put(1,1)
            s.put(2,2); s.put(0,1); s.put(1,5); s.put(1,5); s.put(0,3); s.put(0,3); s.put(0,3)
            s.put(0,1); s.put(0,1)
        main=W(); main.bits=h.bits+r.bits
        body=s.bytes()+main.bytes()
        size=288  # 96 kbit/s at 24 kHz
        assert len(body)<=size-4, len(body)
        out+=bytes([0xFF,0xF3,0xA4,0x50])+body+bytes(size-4-len(body))
    return bytes(out)

# 44.1 kHz, long and short granules, mid/side and intensity, position 7
# included.
def mpeg1(maxpos, mode_byte, frames):
    out=bytearray()
    for fr in range(frames):
        s=W(); s.put(0,9); s.put(0,3); s.put(0,4); s.put(0,4)
        main=W(); side=[]
        for gr in range(2):
            short=random.random()<0.5
            nz=random.randint(60,200)*2
            left=[random.choice([0,1,-1]) for _ in range(nz)]
            h=W(); huff(h,left)
            r=W()
            nsf=(6*3+6*3) if short else 21
            for i in range(nsf): r.put(random.randint(0,maxpos),3)
            rv=[0]*96
            for _ in range(random.randint(0,3)): rv[random.randrange(96)]=random.choice([1,-1])
            huff(r,rv)
            gg=random.randint(160,168)
            for ch,(bits,bv,sfc) in enumerate([(h.bits,nz//2,0),(r.bits,48,13)]):
                side.append((len(bits),bv,gg,sfc,short))
                main.bits+=bits
        for (p23,bv,g,sfc,short) in side:
            s.put(p23,12); s.put(bv,9); s.put(g,8); s.put(sfc,4)
            if short:
                s.put(1,1); s.put(2,2); s.put(0,1); s.put(1,5); s.put(1,5); s.put(0,3); s.put(0,3); s.put(0,3)
            else:
                s.put(0,1); s.put(1,5); s.put(1,5); s.put(1,5); s.put(15,4); s.put(7,3)
            s.put(0,1); s.put(0,1); s.put(0,1)
        body=s.bytes()+main.bytes()
        size=1044  # 320 kbit/s at 44.1 kHz
        assert len(body)<=size-4, len(body)
        out+=bytes([0xFF,0xFB,0xE0,mode_byte])+body+bytes(size-4-len(body))
    return bytes(out)

d=sys.argv[1]
random.seed(4); open(d+'/layer3_intensity_lsf_long.mp3','wb').write(lsf_long())
random.seed(5); open(d+'/layer3_intensity_lsf_short.mp3','wb').write(lsf_short())
random.seed(6); open(d+'/layer3_intensity_mpeg1.mp3','wb').write(mpeg1(7, 0x70, 12))
