// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated vendor driver of the virtual recorder.
 *
 * Provides the kernel files the recorder's firmware expects from its board
 * support package:
 *   /proc/board_type, /proc/uboot_rev  one line each, from module parameters
 *   /proc/nvram                        "KEY:value" lines, one per key
 *   /proc/rmc/test                     writing 'r' resets the machine
 *   /proc/rmc/hold                     with hold_reset=1: a read waits for a
 *                                      reset request, which then waits for a
 *                                      write here (the flash is saved between)
 *   /dev/hal_nvram                     set request 0x00040615 with a 1088-byte
 *                                      record (64-byte name, 1024-byte value)
 * and lays out the flash: it renames MTD device 0 (the whole chip that
 * nandsim or mtdram registers) and adds the board's partitions on top of it,
 * in the order given, so that their device numbers match the board's map.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/miscdevice.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/mutex.h>
#include <linux/list.h>
#include <linux/reboot.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/wait.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>

#define VREC_NVRAM_SET 0x00040615u
#define VREC_NVRAM_NAME_LEN 64
#define VREC_NVRAM_VALUE_LEN 1024
#define VREC_MAX_PARTS 24

static char *board_type = "VREC-NVR";
module_param(board_type, charp, 0444);
MODULE_PARM_DESC(board_type, "line shown in /proc/board_type");

static char *uboot_rev = "UB58.230714";
module_param(uboot_rev, charp, 0444);
MODULE_PARM_DESC(uboot_rev, "line shown in /proc/uboot_rev");

static char *nvram = "";
module_param(nvram, charp, 0444);
MODULE_PARM_DESC(nvram, "initial nvram values, KEY:value entries separated by ';'");

static bool hold_reset;
module_param(hold_reset, bool, 0444);
MODULE_PARM_DESC(hold_reset, "a reset request waits for a write into /proc/rmc/hold");

static char *chip_name;
module_param(chip_name, charp, 0444);
MODULE_PARM_DESC(chip_name, "new name of MTD device 0 (the whole chip)");

static char *parts;
module_param(parts, charp, 0444);
MODULE_PARM_DESC(parts, "partitions added on MTD device 0: name@offset:size,... (numbers in C notation)");

struct vrec_nvram_record {
	char name[VREC_NVRAM_NAME_LEN];
	char value[VREC_NVRAM_VALUE_LEN];
};

struct vrec_nvram_entry {
	struct list_head node;
	char name[VREC_NVRAM_NAME_LEN];
	char value[VREC_NVRAM_VALUE_LEN];
};

static LIST_HEAD(nvram_list);
static DEFINE_MUTEX(nvram_lock);

static struct mtd_info *chip;
static const char *chip_old_name;
static char *chip_new_name;
static int added_parts[VREC_MAX_PARTS];
static int added_count;

/* Caller holds nvram_lock. Values are kept in setting order, a key once. */
static int nvram_store(const char *name, const char *value)
{
	struct vrec_nvram_entry *e;

	list_for_each_entry(e, &nvram_list, node) {
		if (!strcmp(e->name, name)) {
			strscpy(e->value, value, sizeof(e->value));
			return 0;
		}
	}
	e = kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	strscpy(e->name, name, sizeof(e->name));
	strscpy(e->value, value, sizeof(e->value));
	list_add_tail(&e->node, &nvram_list);
	return 0;
}

static void nvram_free(void)
{
	struct vrec_nvram_entry *e, *tmp;

	list_for_each_entry_safe(e, tmp, &nvram_list, node) {
		list_del(&e->node);
		kfree(e);
	}
}

static int nvram_load_param(void)
{
	char *copy, *cursor, *entry;
	int ret = 0;

	copy = kstrdup(nvram ? nvram : "", GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	cursor = copy;
	mutex_lock(&nvram_lock);
	while ((entry = strsep(&cursor, ";")) != NULL && !ret) {
		char *colon = strchr(entry, ':');

		if (!*entry)
			continue;
		if (!colon || colon == entry) {
			pr_err("vrec: nvram entry without KEY: \"%s\"\n", entry);
			ret = -EINVAL;
			break;
		}
		*colon = '\0';
		ret = nvram_store(entry, colon + 1);
	}
	mutex_unlock(&nvram_lock);
	kfree(copy);
	return ret;
}

static int line_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%s\n", (const char *)m->private);
	return 0;
}

static int board_type_open(struct inode *inode, struct file *file)
{
	return single_open(file, line_show, board_type);
}

static int uboot_rev_open(struct inode *inode, struct file *file)
{
	return single_open(file, line_show, uboot_rev);
}

static const struct proc_ops board_type_ops = {
	.proc_open = board_type_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops uboot_rev_ops = {
	.proc_open = uboot_rev_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int nvram_show(struct seq_file *m, void *v)
{
	struct vrec_nvram_entry *e;

	mutex_lock(&nvram_lock);
	list_for_each_entry(e, &nvram_list, node)
		seq_printf(m, "%s:%s\n", e->name, e->value);
	mutex_unlock(&nvram_lock);
	return 0;
}

static int nvram_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, nvram_show, NULL);
}

static const struct proc_ops nvram_proc_ops = {
	.proc_open = nvram_proc_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* The reset hold: the harness keeps the flash across a reset by saving it
 * while the machine stands still at the reset request. */
static DECLARE_WAIT_QUEUE_HEAD(hold_wait);
static bool reset_requested;
static bool reset_released;

#define VREC_HOLD_TIMEOUT (600 * HZ)

static ssize_t rmc_hold_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	static const char line[] = "r\n";
	size_t n = sizeof(line) - 1;

	if (*ppos >= n)
		return 0;
	if (wait_event_interruptible(hold_wait, READ_ONCE(reset_requested)))
		return -ERESTARTSYS;
	n -= *ppos;
	if (n > count)
		n = count;
	if (copy_to_user(buf, line + *ppos, n))
		return -EFAULT;
	*ppos += n;
	return n;
}

static ssize_t rmc_hold_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	WRITE_ONCE(reset_released, true);
	wake_up_all(&hold_wait);
	return count;
}

static const struct proc_ops rmc_hold_ops = {
	.proc_read = rmc_hold_read,
	.proc_write = rmc_hold_write,
	.proc_lseek = noop_llseek,
};

static ssize_t rmc_test_write(struct file *file, const char __user *buf,
			      size_t count, loff_t *ppos)
{
	char c;

	if (count == 0)
		return 0;
	if (copy_from_user(&c, buf, 1))
		return -EFAULT;
	if (c != 'r') {
		pr_info("vrec: /proc/rmc/test ignored 0x%02x\n", (unsigned char)c);
		return count;
	}
	/* The tool signals init right before it asks for the reset; a short
	 * grace lets init record those signals, as the harness reports them.
	 * The marker on the console tells the harness a reset from a
	 * power-off. */
	msleep(500);
	pr_emerg("VREC-RESET: reset requested through /proc/rmc/test\n");
	if (hold_reset) {
		WRITE_ONCE(reset_requested, true);
		wake_up_all(&hold_wait);
		if (!wait_event_timeout(hold_wait, READ_ONCE(reset_released), VREC_HOLD_TIMEOUT))
			pr_emerg("vrec: nobody released the reset hold\n");
	}
	emergency_restart();
	return count;
}

static const struct proc_ops rmc_test_ops = {
	.proc_write = rmc_test_write,
	.proc_lseek = noop_llseek,
};

static long hal_nvram_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct vrec_nvram_record *rec;
	long ret;

	if (cmd != VREC_NVRAM_SET)
		return -ENOTTY;
	rec = kmalloc(sizeof(*rec), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	/* The request's size field says 4, but the record is always copied
	 * whole: that is how the vendor's interface is defined. */
	if (copy_from_user(rec, (const void __user *)arg, sizeof(*rec))) {
		kfree(rec);
		return -EFAULT;
	}
	rec->name[sizeof(rec->name) - 1] = '\0';
	rec->value[sizeof(rec->value) - 1] = '\0';
	if (!rec->name[0] || strchr(rec->name, ':') || strchr(rec->name, '\n')) {
		kfree(rec);
		return -EINVAL;
	}
	mutex_lock(&nvram_lock);
	ret = nvram_store(rec->name, rec->value);
	mutex_unlock(&nvram_lock);
	if (!ret)
		pr_info("vrec: nvram %s set to \"%s\"\n", rec->name, rec->value);
	kfree(rec);
	return ret;
}

static const struct file_operations hal_nvram_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = hal_nvram_ioctl,
	.compat_ioctl = hal_nvram_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice hal_nvram_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_nvram",
	.fops = &hal_nvram_fops,
	.mode = 0666,
};

static void parts_remove(void)
{
	while (added_count > 0) {
		int idx = added_parts[--added_count];
		int ret = mtd_del_partition(chip, idx);

		if (ret)
			pr_warn("vrec: cannot remove mtd%d: %d\n", idx, ret);
	}
}

/* One entry: name@offset:size. */
static int part_add(char *entry)
{
	char *at = strchr(entry, '@');
	char *colon = at ? strchr(at, ':') : NULL;
	unsigned long long offset, size;
	int before, ret;

	if (!at || !colon || at == entry)
		return -EINVAL;
	*at = '\0';
	*colon = '\0';
	if (kstrtoull(at + 1, 0, &offset) || kstrtoull(colon + 1, 0, &size) || !size)
		return -EINVAL;
	if (added_count >= VREC_MAX_PARTS)
		return -ENOSPC;
	/* mtd_add_partition does not hand back the new index; the MTD core
	 * gives the lowest free one. */
	for (before = 0;; before++) {
		struct mtd_info *m = get_mtd_device(NULL, before);

		if (IS_ERR(m))
			break;
		put_mtd_device(m);
	}
	ret = mtd_add_partition(chip, entry, offset, size);
	if (ret) {
		pr_err("vrec: partition %s (0x%llx+0x%llx) refused: %d\n", entry, offset, size, ret);
		return ret;
	}
	added_parts[added_count++] = before;
	pr_info("vrec: mtd%d \"%s\" at 0x%llx, 0x%llx bytes\n", before, entry, offset, size);
	return 0;
}

static int flash_layout(void)
{
	char *copy, *cursor, *entry;
	int ret = 0;

	if (!chip_name && !parts)
		return 0;
	chip = get_mtd_device(NULL, 0);
	if (IS_ERR(chip)) {
		ret = PTR_ERR(chip);
		chip = NULL;
		pr_err("vrec: no MTD device 0 to lay out: %d\n", ret);
		return ret;
	}
	if (chip_name) {
		chip_new_name = kstrdup(chip_name, GFP_KERNEL);
		if (!chip_new_name) {
			ret = -ENOMEM;
			goto fail;
		}
		chip_old_name = chip->name;
		chip->name = chip_new_name;
	}
	if (parts) {
		copy = kstrdup(parts, GFP_KERNEL);
		if (!copy) {
			ret = -ENOMEM;
			goto fail;
		}
		cursor = copy;
		while ((entry = strsep(&cursor, ",")) != NULL) {
			if (!*entry)
				continue;
			ret = part_add(entry);
			if (ret)
				break;
		}
		kfree(copy);
		if (ret)
			goto fail;
	}
	return 0;

fail:
	parts_remove();
	if (chip_old_name)
		chip->name = chip_old_name;
	kfree(chip_new_name);
	chip_new_name = NULL;
	chip_old_name = NULL;
	put_mtd_device(chip);
	chip = NULL;
	return ret;
}

static void flash_unlayout(void)
{
	if (!chip)
		return;
	parts_remove();
	if (chip_old_name)
		chip->name = chip_old_name;
	kfree(chip_new_name);
	put_mtd_device(chip);
	chip = NULL;
}

static struct proc_dir_entry *rmc_dir;

static int __init vrec_board_init(void)
{
	int ret;

	ret = nvram_load_param();
	if (ret)
		goto out_nvram;
	ret = flash_layout();
	if (ret)
		goto out_nvram;
	ret = -ENOMEM;
	if (!proc_create("board_type", 0444, NULL, &board_type_ops))
		goto out_proc;
	if (!proc_create("uboot_rev", 0444, NULL, &uboot_rev_ops))
		goto out_proc;
	if (!proc_create("nvram", 0444, NULL, &nvram_proc_ops))
		goto out_proc;
	rmc_dir = proc_mkdir("rmc", NULL);
	if (!rmc_dir || !proc_create("test", 0200, rmc_dir, &rmc_test_ops))
		goto out_proc;
	if (hold_reset && !proc_create("hold", 0600, rmc_dir, &rmc_hold_ops))
		goto out_proc;
	ret = misc_register(&hal_nvram_dev);
	if (ret)
		goto out_proc;
	pr_info("vrec: board \"%s\", boot loader \"%s\"\n", board_type, uboot_rev);
	return 0;

out_proc:
	remove_proc_subtree("rmc", NULL);
	remove_proc_entry("nvram", NULL);
	remove_proc_entry("uboot_rev", NULL);
	remove_proc_entry("board_type", NULL);
	flash_unlayout();
out_nvram:
	nvram_free();
	return ret;
}

static void __exit vrec_board_exit(void)
{
	misc_deregister(&hal_nvram_dev);
	remove_proc_subtree("rmc", NULL);
	remove_proc_entry("nvram", NULL);
	remove_proc_entry("uboot_rev", NULL);
	remove_proc_entry("board_type", NULL);
	flash_unlayout();
	nvram_free();
}

module_init(vrec_board_init);
module_exit(vrec_board_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated vendor driver of the virtual recorder");
