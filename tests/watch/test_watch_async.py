"""dirwake_watch on asyncio's default loop and on uvloop: async for, awatch, cancellation."""

import asyncio
import threading

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher, awatch


def default_loop():
    return asyncio.new_event_loop()


def uvloop_loop():
    try:
        import uvloop
    except ImportError:
        pytest.skip("uvloop is not installed for this Python (optional; pip install uvloop)")
    return uvloop.new_event_loop()


@pytest.fixture(params=[default_loop, uvloop_loop], ids=["asyncio", "uvloop"])
def run(request):
    """Runs a coroutine to its end on a new loop of the kind under test."""
    loop = request.param()
    yield loop.run_until_complete
    loop.close()


def write(path):
    return R.block(R.record(R.WRITE, path))


async def first_steps():
    """Returns once the tasks made before it have run to their first wait: each waits on the
    device by then, as nothing was queued."""
    await asyncio.sleep(0)


async def until(condition):
    deadline = asyncio.get_running_loop().time() + 30
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "the condition never held"
        await asyncio.sleep(0.001)


def registered(loop, fd):
    """Whether the loop has a reader for fd (removing it if so)."""
    return loop.remove_reader(fd)


def test_async_for_yields_each_event_as_it_comes(simdev, run):
    async def main():
        loop = asyncio.get_running_loop()
        with Watcher("/srv") as w:
            seen = []
            for n in range(3):
                loop.call_later(0.05, simdev.queue_block, write("/srv/%d" % n))
            async for event in w:
                seen.append(event)
                if len(seen) == 3:
                    break
            assert not registered(loop, w.fileno())
            return seen

    assert run(main()) == [Event(Kind.WRITE, 1000, "/srv/%d" % n) for n in range(3)]


def test_cancelling_the_task_removes_the_reader(simdev, run):
    async def main():
        loop = asyncio.get_running_loop()
        with Watcher("/srv") as w:
            task = asyncio.ensure_future(w.__anext__())
            await first_steps()
            assert not task.done()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert not registered(loop, w.fileno())
            # Nothing was lost: the next wait sees what came after.
            simdev.queue_block(write("/srv/after"))
            return await asyncio.wait_for(w.__anext__(), 10)

    assert run(main()).path == "/srv/after"
    assert simdev.open_count() == 0


def test_close_from_another_task_ends_the_iteration(simdev, run):
    async def main():
        loop = asyncio.get_running_loop()
        w = Watcher("/srv")
        fd = w.fileno()
        loop.call_later(0.05, w.close)
        events = [e async for e in w]
        return events, registered(loop, fd)

    events, reader_left = run(main())
    assert events == [] and not reader_left
    assert simdev.open_count() == 0


def test_stop_from_another_thread_ends_the_iteration(simdev, run):
    async def main():
        with Watcher("/srv") as w:
            threading.Timer(0.1, w.stop).start()
            return [e async for e in w]

    assert run(main()) == []


def test_awatch_closes_its_watcher_when_cancelled(simdev, run):
    async def main():
        seen = []

        async def consume():
            async for event in awatch("/srv", kinds=Kind.WRITE):
                seen.append(event.path)

        task = asyncio.ensure_future(consume())
        await first_steps()
        assert simdev.open_count() == 1
        simdev.queue_block(write("/srv/x"))
        await until(lambda: seen)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return seen

    assert run(main()) == ["/srv/x"]
    assert simdev.open_count() == 0
    assert simdev.requests()[1].folder == b"/srv"


def test_async_with_and_read_errors(simdev, run):
    async def main():
        async with Watcher("/srv") as w:
            simdev.queue_block(write("/srv/1"))
            simdev.queue_error(5)
            first = await w.__anext__()
            with pytest.raises(OSError) as caught:
                await w.__anext__()
            return first.path, caught.value.errno, w

    path, code, w = run(main())
    assert (path, code, w.closed) == ("/srv/1", 5, True)


def test_several_tasks_share_the_events_and_all_end_on_close(simdev, run):
    async def main():
        loop = asyncio.get_running_loop()
        w = Watcher("/srv")
        fd = w.fileno()
        seen = {n: [] for n in range(3)}

        async def consume(n):
            async for event in w:
                seen[n].append(event.path)
                await asyncio.sleep(0)

        tasks = [asyncio.ensure_future(consume(n)) for n in seen]
        for n in range(20):
            loop.call_later(0.01 * n, simdev.queue_block, write("/srv/%d" % n))
        await until(lambda: sum(map(len, seen.values())) >= 20)
        w.close()
        await asyncio.wait_for(asyncio.gather(*tasks), 10)
        return seen, registered(loop, fd)

    seen, reader_left = run(main())
    assert sorted(p for paths in seen.values() for p in paths) == sorted(
        "/srv/%d" % n for n in range(20)
    )
    assert not reader_left and simdev.open_count() == 0


def test_a_second_event_loop_is_refused_at_once(simdev, run):
    async def other_loop(w):
        with pytest.raises(RuntimeError, match="another event loop"):
            await asyncio.wait_for(w.__anext__(), 10)

    async def main():
        with Watcher("/srv") as w:
            task = asyncio.ensure_future(w.__anext__())
            await first_steps()
            thread = threading.Thread(target=lambda: asyncio.run(other_loop(w)))
            thread.start()
            thread.join(30)
            simdev.queue_block(write("/srv/x"))
            return (await asyncio.wait_for(task, 10)).path, thread.is_alive()

    assert run(main()) == ("/srv/x", False)


@pytest.mark.parametrize("how", ["timeout", "stop_event", "stop_event set before"])
def test_awatch_ends_on_its_time_out_or_stop_event(simdev, run, how):
    async def main():
        stop = asyncio.Event()
        if how == "stop_event set before":
            stop.set()
        options = {"timeout": 0.2} if how == "timeout" else {"stop_event": stop}
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, simdev.queue_block, write("/srv/early"))
        if how == "stop_event":
            loop.call_later(0.2, stop.set)
        start = loop.time()
        seen = [e.path async for e in awatch("/srv", **options)]
        return seen, loop.time() - start

    seen, took = run(main())
    assert seen == ([] if how == "stop_event set before" else ["/srv/early"])
    assert took < 10
    if how != "stop_event set before":
        assert took >= 0.19
    assert simdev.open_count() == 0


def test_aevents_ends_after_its_time_out(simdev, run):
    async def main():
        with Watcher("/srv") as w:
            simdev.queue_block(write("/srv/1"))
            loop = asyncio.get_running_loop()
            start = loop.time()
            seen = [e.path async for e in w.aevents(timeout=0.2)]
            return seen, loop.time() - start

    seen, took = run(main())
    assert seen == ["/srv/1"] and 0.19 <= took < 10
