import sigrokdecode as srd

READ = 0x80
COUNTS_PER_UNIT = 131072  # one count is 1/2^17 V or mA

# sub-address: (name, bytes read, bytes written); None: not done that way
REGISTERS = {sub: ('CH%d' % (sub + 1), 3, None) for sub in range(8)}
REGISTERS.update({
    0x08: ('CH_EN', 1, 1),
    0x09: ('MODE', 1, 1),
    0x0A: ('STATUS', 4, None),
    0x0B: ('RESET', None, 4),
    0x0C: ('ID', 4, None),
})

STATUS_FLAGS = ('SUB_ADDR_ERROR', 'REGS_ERROR', 'REGS_FAIL', 'SPI_ERROR',
                'ADC_READ_ERROR', 'PARAMETER_ERROR', 'CH_DATA_UPDATE')


def hex_bytes(data):
    return ' '.join('%02X' % b for b in data)


def little_endian(data):
    return sum(b << (8 * i) for i, b in enumerate(data))


def channel_count(raw):
    '''The 24-bit two's-complement count of a channel's three bytes.'''
    return raw - 0x1000000 if raw & 0x800000 else raw


def channel_list(bits, names):
    on = [names[i] for i in range(len(names)) if bits >> i & 1]
    return ', '.join(on) if on else 'none'


class Decoder(srd.Decoder):
    api_version = 3
    id = 'kolva'
    name = 'kolva'
    longname = 'kolva acquisition module'
    desc = 'Register protocol of the kolva eight-channel acquisition module.'
    license = 'unspecified'
    inputs = ['spi']
    outputs = ['kolva']
    tags = ['IC', 'Analog/digital']
    annotations = (
        ('frame', 'Frame'),
        ('value', 'Value'),
        ('warning', 'Warning'),
    )
    annotation_rows = (
        ('frames', 'Frames', (0,)),
        ('values', 'Values', (1,)),
        ('warnings', 'Warnings', (2,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.mode = None  # the last channel-mode byte seen on the bus

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)
        self.out_python = self.register(srd.OUTPUT_PYTHON)

    def put_ann(self, ss, es, row, texts):
        self.put(ss, es, self.out_ann, [row, texts])

    def warn(self, ss, es, text):
        self.put_ann(ss, es, 2, [text])

    def decode(self, ss, es, data):
        if data[0] != 'TRANSFER':
            return
        mosi = [d.val for d in data[1]]
        miso = [d.val for d in data[2]]
        if not mosi:
            self.warn(ss, es, 'bus stalled: chip-select low, no byte clocked')
            return
        address = mosi[0]
        read = bool(address & READ)
        sub = address & ~READ & 0xFF
        payload = miso[1:] if read else mosi[1:]
        direction = 'read' if read else 'write'
        known = REGISTERS.get(sub)
        name = known[0] if known else 'sub-address 0x%02X' % sub
        texts = ['%s %s (0x%02X): %s' % (direction, name, address,
                                          hex_bytes(payload) if payload else 'no data'),
                 '%s %s' % (direction, name), name]
        self.put_ann(ss, es, 0, texts)
        self.put(ss, es, self.out_python,
                 ['FRAME', {'read': read, 'sub_address': sub, 'register': name,
                            'bytes': payload}])
        if known is None:
            self.warn(ss, es, 'no register at sub-address 0x%02X' % sub)
            return
        size = known[1] if read else known[2]
        if size is None:
            self.warn(ss, es, '%s is not %s' % (name, 'readable' if read else 'writable'))
            return
        if len(payload) < size:
            self.warn(ss, es, 'chip-select released after %d of the %d bytes of %s'
                      % (len(payload), size, name))
            return
        if len(payload) > size:
            self.warn(ss, es, 'wrong length: %d bytes, %s has %d' % (len(payload), name, size))
            return
        self.put_ann(ss, es, 1, self.value(sub, name, payload))

    def value(self, sub, name, payload):
        '''The annotation texts of a well-formed frame's bytes.'''
        if sub < 8:
            raw = little_endian(payload)
            count = channel_count(raw)
            mode = self.mode
            if mode is None:
                return ['%s: count 0x%06X (%d), unit unknown: no mode byte seen yet'
                        % (name, raw, count), '%s: 0x%06X' % (name, raw)]
            unit = 'mA' if mode >> (sub // 2) & 1 else 'V'
            scaled = count / COUNTS_PER_UNIT
            return ['%s: count 0x%06X (%d) = %f %s' % (name, raw, count, scaled, unit),
                    '%s: %f %s' % (name, scaled, unit)]
        if name == 'ID':
            return ['identifier 0x%08X' % little_endian(payload),
                    'ID 0x%08X' % little_endian(payload)]
        if name == 'STATUS':
            flags = payload[0]
            return ['status 0x%02X: %s' % (flags, channel_list(flags, STATUS_FLAGS)),
                    'status 0x%02X' % flags]
        if name == 'MODE':
            self.mode = payload[0]
            pairs = ['CH%d-%d %s' % (2 * i + 1, 2 * i + 2,
                                     'current' if payload[0] >> i & 1 else 'voltage')
                     for i in range(4)]
            return ['mode 0x%02X: %s' % (payload[0], ', '.join(pairs)),
                    'mode 0x%02X' % payload[0]]
        if name == 'CH_EN':
            names = ['CH%d' % (i + 1) for i in range(8)]
            return ['enabled 0x%02X: %s' % (payload[0], channel_list(payload[0], names)),
                    'enabled 0x%02X' % payload[0]]
        return ['reset command %s' % hex_bytes(payload), 'reset']
