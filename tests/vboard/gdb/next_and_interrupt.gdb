# `next` over delay_ms, then an interrupt while running, then kill.
# vboard: --forever
set confirm off
break main
continue
next
info line *$pc
python
import threading
threading.Timer(1.0, lambda: gdb.post_event(lambda: gdb.execute("interrupt"))).start()
end
continue
monitor time
kill
