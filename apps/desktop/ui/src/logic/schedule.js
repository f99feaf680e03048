// The editor's schedule: always all six keys, whatever the frequency.

export const FREQUENCIES = ['manual', 'interval', 'daily', 'weekly', 'monthly'];

export function defaultSchedule() {
  return { frequency: 'manual', interval: 1, unit: 'hours', time: '02:00', days: [0, 1, 2, 3, 4], monthDay: 1 };
}

export function scheduleFromTask(stored) {
  const s = { ...defaultSchedule(), ...(stored && typeof stored === 'object' ? stored : {}) };
  s.days = Array.isArray(s.days) ? [...s.days] : defaultSchedule().days;
  return s;
}

// The object sent to the core: the six keys in a fixed order, numbers as numbers, days sorted Monday first.
export function buildSchedule(form) {
  return {
    frequency: form.frequency,
    interval: Number(form.interval),
    unit: form.unit,
    time: form.time,
    days: [...new Set(form.days.map(Number))].sort((a, b) => a - b),
    monthDay: Number(form.monthDay),
  };
}

export function missingDays(form) {
  return form.frequency === 'weekly' && form.days.length === 0;
}
